"""Makes the browser check's cases: a class map with a nodata class, a
mask and overviews, converted by quorbel into Cloud Optimized GeoTIFFs in
lossless WebP, without and with -A, and in lossy WebP with -A; and, for
each, every level's pixels as GDAL reads them from the same run in
Deflate, which GDAL decodes itself. Writes CASES.json for browsercheck.js.

usage: browsercheck.py path/to/quorbel WORKDIR"""
import json
import os
import subprocess
import sys

import numpy
from osgeo import gdal

gdal.UseExceptions()


def classmap(path, width, height):
    """Twelve classes in blocks with single pixels sprinkled, class 2 the
    nodata value, a round hole in the internal mask, overviews 2 and 4."""
    rng = numpy.random.default_rng(7)
    y, x = numpy.mgrid[0:height, 0:width]
    values = ((x // 37) * 3 + (y // 23) * 5) % 12
    sprinkle = rng.random((height, width)) < 0.1
    values[sprinkle] = rng.integers(0, 12, sprinkle.sum())
    mask = (x - width // 3) ** 2 + (y - height // 2) ** 2 >= (height // 4) ** 2
    gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", "YES")
    ds = gdal.GetDriverByName("GTiff").Create(path, width, height, 1, gdal.GDT_Byte,
                                              ["TILED=YES", "COMPRESS=DEFLATE"])
    table = gdal.ColorTable()
    for i in range(256):
        table.SetColorEntry(i, ((i * 67) % 256, (i * 151 + 40) % 256, (255 - i * 23) % 256, 255))
    band = ds.GetRasterBand(1)
    band.SetRasterColorTable(table)
    band.WriteArray(values)
    band.SetNoDataValue(2)
    ds.CreateMaskBand(gdal.GMF_PER_DATASET)
    band.GetMaskBand().WriteArray(mask.astype(numpy.uint8) * 255)
    ds.BuildOverviews("NEAREST", [2, 4])
    ds = None
    gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", None)


def levels(path):
    ds = gdal.Open(path)
    bands = [ds.GetRasterBand(b + 1) for b in range(ds.RasterCount)]
    out = [numpy.dstack([b.ReadAsArray() for b in bands])]
    for i in range(bands[0].GetOverviewCount()):
        out.append(numpy.dstack([b.GetOverview(i).ReadAsArray() for b in bands]))
    return out


def main():
    tool, work = sys.argv[1], sys.argv[2]
    src = os.path.join(work, "classes.tif")
    classmap(src, 1500, 1000)
    cases = []
    for name, codec, alpha, colours in (("lossless", "webp:lossless", [], "exact"),
                                        ("lossless -A", "webp:lossless", ["-A"], "exact"),
                                        ("lossy -A", "webp", ["-A"], "alpha")):
        tiff = os.path.join(work, name.replace(" ", "") + ".tif")
        ref = os.path.join(work, name.replace(" ", "") + "-deflate.tif")
        for c, dst in ((codec, tiff), ("zip:2", ref)):
            subprocess.run([tool, "-q", "--cog", *alpha, "-c", c, src, dst], check=True)
        case = {"name": name, "tiff": tiff, "colours": colours, "levels": []}
        for i, pixels in enumerate(levels(ref)):
            raw = "%s-%d.raw" % (ref, i)
            pixels.astype(numpy.uint8).tofile(raw)
            case["levels"].append({"raw": raw, "width": pixels.shape[1],
                                   "height": pixels.shape[0], "samples": pixels.shape[2]})
        cases.append(case)
    with open(os.path.join(work, "cases.json"), "w") as f:
        json.dump(cases, f)


if __name__ == "__main__":
    main()
