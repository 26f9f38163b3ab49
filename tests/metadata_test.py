"""End-to-end checks of what the tool keeps, read back by independent
readers: GDAL for palette GeoTIFFs that GDAL itself writes (georeferencing,
low bit depths, sparse files), tifffile for the descriptive fields.

usage: metadata_test.py path/to/quorbel"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy
import tifffile
from osgeo import gdal, osr

gdal.UseExceptions()
TOOL = None


def palette_geotiff(path, width, height, options, values, colours=256, nodata=None,
                    write=True):
    """A one-band palette GeoTIFF written by GDAL, in UTM zone 33N."""
    ds = gdal.GetDriverByName("GTiff").Create(path, width, height, 1, gdal.GDT_Byte, options)
    ds.SetGeoTransform((500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    table = gdal.ColorTable()
    for i in range(colours):
        table.SetColorEntry(i, ((i * 37) % 256, (255 - i) % 256, (i * 11 + 5) % 256, 255))
    band = ds.GetRasterBand(1)
    band.SetRasterColorTable(table)
    band.SetRasterColorInterpretation(gdal.GCI_PaletteIndex)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    if write:
        band.WriteArray(values)
    ds = None


def expanded(path):
    """The RGB pixels GDAL sees through the input's colour table."""
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    indices = band.ReadAsArray()
    table = band.GetRasterColorTable()
    lut = numpy.array([table.GetColorEntry(i)[:3] for i in range(table.GetCount())],
                      dtype=numpy.uint8)
    return lut[indices]


def rgb_of(path):
    ds = gdal.Open(path)
    return numpy.dstack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(ds.RasterCount)])


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True)


class Georeferencing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.dir.name, "in.tif")
        self.dst = os.path.join(self.dir.name, "out.tif")

    def tearDown(self):
        self.dir.cleanup()

    def check(self, options, colours=256, layout="contig"):
        rng = numpy.random.default_rng(7)
        values = rng.integers(0, colours, size=(48, 64), dtype=numpy.uint8)
        palette_geotiff(self.src, 64, 48, options, values, colours)
        r = run("-c", "none", "-p", layout, self.src, self.dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        src, dst = gdal.Open(self.src), gdal.Open(self.dst)
        self.assertEqual(dst.RasterCount, 3)
        self.assertEqual(dst.GetGeoTransform(), src.GetGeoTransform())
        a, b = osr.SpatialReference(), osr.SpatialReference()
        a.ImportFromWkt(src.GetProjection())
        b.ImportFromWkt(dst.GetProjection())
        self.assertTrue(b.IsSame(a), dst.GetProjection())
        self.assertTrue(numpy.array_equal(rgb_of(self.dst), expanded(self.src)))

    def test_a_gdal_palette_geotiff_keeps_its_coordinate_system_and_geotransform(self):
        for layout in ("contig", "separate"):
            self.check([], layout=layout)
            self.check(["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE",
                        "PREDICTOR=2"], layout=layout)

    def test_a_satellite_images_rational_polynomials_are_carried(self):
        values = numpy.zeros((48, 64), dtype=numpy.uint8)
        palette_geotiff(self.src, 64, 48, [], values, write=False)
        ds = gdal.Open(self.src, gdal.GA_Update)
        coefficients = " ".join(str(i + 1) for i in range(20))
        rpc = {"LINE_OFF": "24", "SAMP_OFF": "32", "LAT_OFF": "45.5", "LONG_OFF": "14.25",
               "HEIGHT_OFF": "300", "LINE_SCALE": "24", "SAMP_SCALE": "32", "LAT_SCALE": "0.05",
               "LONG_SCALE": "0.05", "HEIGHT_SCALE": "500", "LINE_NUM_COEFF": coefficients,
               "LINE_DEN_COEFF": coefficients, "SAMP_NUM_COEFF": coefficients,
               "SAMP_DEN_COEFF": coefficients}
        ds.SetMetadata(rpc, "RPC")
        ds.GetRasterBand(1).WriteArray(values)
        ds = None
        r = run(self.src, self.dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(gdal.Open(self.dst).GetMetadata("RPC"), gdal.Open(self.src).GetMetadata("RPC"))
        self.assertNotEqual(gdal.Open(self.src).GetMetadata("RPC"), {})

    def test_gdal_files_of_few_bits(self):
        for bits in (1, 2, 4):
            self.check([f"NBITS={bits}"], colours=1 << bits)
            self.check([f"NBITS={bits}", "TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16"],
                       colours=1 << bits)

    def test_a_sparse_gdal_file_reads_its_missing_blocks_as_nodata(self):
        for options in (["SPARSE_OK=TRUE", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"],
                        ["SPARSE_OK=TRUE", "COMPRESS=LZW", "BLOCKYSIZE=8"]):
            palette_geotiff(self.src, 64, 48, options, None, nodata=3, write=False)
            ds = gdal.Open(self.src, gdal.GA_Update)
            ds.GetRasterBand(1).WriteArray(numpy.full((16, 16), 9, dtype=numpy.uint8), 16, 16)
            ds = None
            r = run("-c", "none", self.src, self.dst)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(numpy.array_equal(rgb_of(self.dst), expanded(self.src)), options)


class DatasetMetadata(unittest.TestCase):
    """GDAL_METADATA keeps the dataset's items; the band's described the
    palette band, which the output no longer has."""

    def convert(self, dataset, band, domain=None):
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
            values = numpy.arange(32 * 16, dtype=numpy.uint8).reshape(16, 32)
            palette_geotiff(src, 32, 16, [], values)
            ds = gdal.Open(src, gdal.GA_Update)
            if dataset:
                ds.SetMetadata(dataset)
            if domain:
                ds.SetMetadata(domain, "SURVEY")
            if band:
                b = ds.GetRasterBand(1)
                b.SetMetadata(band)
                b.SetDescription("class index")
                b.SetOffset(1.5)
                b.SetScale(2.0)
            ds = None
            r = run(src, dst)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "")
            with tifffile.TiffFile(dst) as t:
                tag = t.pages[0].tags.get(42112)
                xml = tag.value if tag else None
            a, b = gdal.Open(src), gdal.Open(dst)
            return xml, a, b

    def test_the_dataset_items_are_carried_and_the_band_items_left_out(self):
        dataset = {"PRODUCT": "land <cover> & \"water\"", "YEAR": "2020"}
        domain = {"EPOCH": "summer"}
        xml, src, dst = self.convert(dataset, {"CLASSES": "7"}, domain)
        self.assertIsNotNone(xml)
        self.assertNotIn("sample=", xml)
        self.assertEqual(dst.GetMetadata(), src.GetMetadata())
        self.assertEqual(dst.GetMetadata()["PRODUCT"], dataset["PRODUCT"])
        self.assertEqual(dst.GetMetadata("SURVEY"), domain)
        self.assertEqual(dst.RasterCount, 3)
        for i in range(1, 4):
            band = dst.GetRasterBand(i)
            self.assertEqual(band.GetMetadata(), {}, i)
            self.assertEqual(band.GetDescription(), "", i)
            self.assertIn(band.GetOffset(), (None, 0.0), i)
            self.assertIn(band.GetScale(), (None, 1.0), i)
        self.assertEqual(src.GetRasterBand(1).GetMetadata(), {"CLASSES": "7"})

    def test_without_a_dataset_item_nothing_is_carried(self):
        for band in ({"CLASSES": "7"}, None):
            xml, _, dst = self.convert(None, band)
            self.assertIsNone(xml, band)
            self.assertEqual(dst.GetRasterBand(1).GetMetadata(), {})


class Fields(unittest.TestCase):
    def test_every_carried_field_comes_back_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
            colormap = numpy.arange(3 * 256, dtype=numpy.uint16).reshape(3, 256) * 85
            icc = bytes(range(256)) * 3
            xmp = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'>quorbel</x:xmpmeta>"
            iptc = bytes([0x1C, 0x02, 0x78, 0x00, 0x05]) + b"coast" + b"\0\0"
            photoshop = b"8BIM\x04\x04\0\0\0\0\0\x0c" + iptc
            extratags = [(33432, 2, None, "(c) the survey office", True),
                         (34675, 7, len(icc), icc, True),
                         (700, 1, len(xmp), xmp, True),
                         (33723, 7, len(iptc), iptc, True),
                         (34377, 1, len(photoshop), photoshop, True),
                         (33550, 12, 3, (30.0, 30.0, 0.0), True),
                         (33922, 12, 6, (0.0, 0.0, 0.0, 500000.0, 4650000.0, 0.0), True),
                         (34735, 3, 8, (1, 1, 0, 1, 1024, 0, 1, 1), True),
                         (34736, 12, 2, (6378137.0, 298.257), True),
                         (34737, 2, None, "WGS 84|", True)]
            data = (numpy.arange(20 * 30, dtype=numpy.uint32) % 256).astype(numpy.uint8)
            tifffile.imwrite(src, data.reshape(20, 30), photometric="palette",
                             colormap=colormap, extratags=extratags)
            r = run(src, dst)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "")
            with tifffile.TiffFile(src) as a, tifffile.TiffFile(dst) as b:
                for code, *_ in extratags:
                    want, got = a.pages[0].tags[code], b.pages[0].tags.get(code)
                    self.assertIsNotNone(got, code)
                    if isinstance(want.value, bytes):
                        self.assertEqual(got.value, want.value, code)
                    else:
                        self.assertEqual(numpy.asarray(got.value).tolist(),
                                         numpy.asarray(want.value).tolist(), code)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
