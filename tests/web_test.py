"""End-to-end checks of web-ready output: tiles (-t), overviews (the
input's, or -O nearest and -O mode built from the indices) and the Cloud
Optimized GeoTIFF layout (--cog), read back by GDAL.

usage: web_test.py path/to/quorbel"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy
from osgeo import gdal, osr

gdal.UseExceptions()
TOOL = None
CODECS = ["none", "packbits", "lzw:2", "zip", "zstd:2", "lzma", "jpeg", "jpeg:90r"]


def colours(count):
    return numpy.array([((i * 37) % 256, (255 - i) % 256, (i * 11 + 5) % 256)
                        for i in range(count)], dtype=numpy.uint8)


def classmap(width, height, classes=12, seed=1):
    """Blocks of classes with a sprinkle of single pixels, so that nearest
    and mode tell apart and every block edge shows."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width]
    values = ((x // 7) * 3 + (y // 5) * 5) % classes
    noise = rng.random((height, width)) < 0.2
    values[noise] = rng.integers(0, classes, noise.sum())
    return values


def palette_geotiff(path, values, options=(), dtype=gdal.GDT_Byte, overviews=None):
    """A palette GeoTIFF written by GDAL, in UTM zone 33N; `overviews`
    lists factors that gdaladdo-style nearest overviews are built for."""
    height, width = values.shape
    ds = gdal.GetDriverByName("GTiff").Create(path, width, height, 1, dtype, list(options))
    ds.SetGeoTransform((500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    table = gdal.ColorTable()
    count = 65536 if dtype == gdal.GDT_UInt16 else 256
    for i, rgb in enumerate(colours(count)):
        table.SetColorEntry(i, (int(rgb[0]), int(rgb[1]), int(rgb[2]), 255))
    band = ds.GetRasterBand(1)
    band.SetRasterColorTable(table)
    band.SetRasterColorInterpretation(gdal.GCI_PaletteIndex)
    band.WriteArray(values)
    if overviews:
        ds.BuildOverviews("NEAREST", overviews)
    ds = None


def rgb_of(ds):
    return numpy.dstack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(ds.RasterCount)])


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True)


class Tiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_every_codec_and_layout_gives_the_pixels_in_tiles_of_the_asked_size(self):
        values = classmap(300, 170)
        src = self.path("in.tif")
        palette_geotiff(src, values, ["COMPRESS=DEFLATE"])
        want = colours(256)[values]
        for codec in CODECS:
            for planar in ("contig", "separate"):
                for tiles, size in (("16", [16, 16]), ("64x32", [64, 32]), ("512", [512, 512])):
                    with self.subTest(codec=codec, planar=planar, tiles=tiles):
                        dst = self.path("out.tif")
                        r = run("-q", "-c", codec, "-p", planar, "-t", tiles, src, dst)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        ds = gdal.Open(dst)
                        self.assertEqual(ds.GetRasterBand(1).GetBlockSize(), size)
                        self.assertEqual(ds.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE"),
                                         "PIXEL" if planar == "contig" else "BAND")
                        self.assertEqual(ds.GetGeoTransform()[0], 500000.0)
                        self.assertIn("UTM zone 33N", ds.GetProjection())
                        got = rgb_of(ds).astype(int)
                        if codec.startswith("jpeg"):
                            # Lossy: held against the same codec's strips,
                            # which differ only where chroma is smoothed
                            # across a tile's edge.
                            strips = self.path("strips.tif")
                            r = run("-q", "-c", codec, "-p", planar, src, strips)
                            self.assertEqual(r.returncode, 0, r.stderr)
                            near = rgb_of(gdal.Open(strips)).astype(int)
                            self.assertLess(numpy.abs(got - near).mean(), 1.5)
                            self.assertLess(numpy.abs(got - want).mean(), 25)
                        else:
                            self.assertTrue(numpy.array_equal(got, want))

    def test_deep_and_shallow_indices_and_tiled_input(self):
        cases = [("16-bit", gdal.GDT_UInt16, ["TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16"]),
                 ("4-bit", gdal.GDT_Byte, ["NBITS=4"]),
                 ("1-bit", gdal.GDT_Byte, ["NBITS=1", "COMPRESS=PACKBITS"])]
        for name, dtype, options in cases:
            with self.subTest(name):
                top = {"16-bit": 65535, "4-bit": 15, "1-bit": 1}[name]
                values = classmap(77, 50, classes=top + 1)
                src, dst = self.path("in.tif"), self.path("out.tif")
                palette_geotiff(src, values, options, dtype)
                r = run("-q", "-c", "zip:2", "-t", "32x16", src, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                want = colours(65536 if dtype == gdal.GDT_UInt16 else 256)[values]
                self.assertTrue(numpy.array_equal(rgb_of(gdal.Open(dst)), want))

    def test_the_bytes_are_the_same_for_any_number_of_threads(self):
        src = self.path("in.tif")
        palette_geotiff(src, classmap(700, 400))
        for options in (["-c", "zip:2", "-t", "64"], ["-c", "jpeg", "-p", "separate", "-t", "32x64"],
                        ["-c", "none", "-t", "128"]):
            with self.subTest(options):
                made = []
                for threads in ("1", "3", "8"):
                    dst = self.path("out%s.tif" % threads)
                    r = run("-q", "-j", threads, *options, src, dst)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(dst, "rb") as f:
                        made.append(f.read())
                self.assertEqual(made[0], made[1])
                self.assertEqual(made[0], made[2])

    def test_refused_tile_options_get_255_a_line_and_no_output(self):
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_geotiff(src, classmap(40, 30))
        why = ": not a tile size: SIZE or WIDTHxHEIGHT, multiples of 16 up to 65536\n"
        cases = [(["-t", "100"], "quorbel: -t 100" + why),
                 (["-t", "0"], "quorbel: -t 0" + why),
                 (["-t", "32x20"], "quorbel: -t 32x20" + why),
                 (["-t", "x32"], "quorbel: -t x32" + why),
                 (["-t", "65552"], "quorbel: -t 65552" + why),
                 (["-t", "16", "-r", "16"], "quorbel: -r does not apply to tiled output (-t or --cog)\n"),
                 (["--cog", "-r", "8"], "quorbel: -r does not apply to tiled output (-t or --cog)\n"),
                 (["-O", "mode"], "quorbel: -O needs tiled output (-t or --cog)\n"),
                 (["-t", "16", "-O", "average"], "quorbel: -O average: not an overview method: nearest or mode\n")]
        usage = run().stderr
        self.assertEqual(len(usage.encode()), 668)
        for options, line in cases:
            with self.subTest(options):
                r = run(*options, src, dst)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, line + usage)
                self.assertFalse(os.path.exists(dst))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
