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

from gisfiles import CODECS, USAGE, cog_problems, colours, frame_problems

gdal.UseExceptions()
TOOL = None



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
        why = (": not a tile size: SIZE or WIDTHxHEIGHT, multiples of 16 up to 65536; "
               "quorbel --help says more\n")
        cases = [(["-t", "100"], "quorbel: -t 100" + why),
                 (["-t", "0"], "quorbel: -t 0" + why),
                 (["-t", "32x20"], "quorbel: -t 32x20" + why),
                 (["-t", "x32"], "quorbel: -t x32" + why),
                 (["-t", "65552"], "quorbel: -t 65552" + why),
                 (["-t", "16", "-r", "16"], "quorbel: -r does not apply to tiled output (-t or --cog)\n"),
                 (["--cog", "-r", "8"], "quorbel: -r does not apply to tiled output (-t or --cog)\n"),
                 (["-O", "mode"], "quorbel: -O needs tiled output (-t or --cog)\n"),
                 (["-t", "16", "-O", "average"], "quorbel: -O average: not an overview method: "
                                                 "nearest or mode; quorbel --help says more\n")]
        usage = USAGE.decode()
        for options, line in cases:
            with self.subTest(options):
                r = run(*options, src, dst)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, line + usage)
                self.assertFalse(os.path.exists(dst))


class RangeServer:
    """An HTTP server on 127.0.0.1 that serves the files of `folder` with
    byte ranges, as a web server or an object store does, and counts the
    requests and the bytes of their bodies."""

    def __init__(self, folder):
        import http.server
        import threading
        served = self

        class handler(http.server.BaseHTTPRequestHandler):
            def do_HEAD(self):
                self.answer(False)

            def do_GET(self):
                self.answer(True)

            # Counted before the answer is sent, so that the count is whole
            # once the reader has its bytes.
            def answer(self, body):
                with served.lock:
                    served.requests += 1
                path = os.path.join(folder, os.path.basename(self.path))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                size = os.path.getsize(path)
                start, end = 0, size - 1
                asked = self.headers.get("Range")
                if asked:
                    first, _, last = asked.removeprefix("bytes=").partition("-")
                    start, end = int(first), min(int(last) if last else size - 1, size - 1)
                    self.send_response(206)
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
                else:
                    self.send_response(200)
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Content-Length", str(end - start + 1))
                self.end_headers()
                if body:
                    with open(path, "rb") as f:
                        f.seek(start)
                        data = f.read(end - start + 1)
                    with served.lock:
                        served.bytes += len(data)
                    self.wfile.write(data)

            def log_message(self, *_):
                pass

        self.lock = threading.Lock()
        self.requests = self.bytes = 0
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def read(self, name, reader):
        """The requests and bytes GDAL's /vsicurl/ takes to open `name` and
        run `reader` on the dataset, from a cold cache."""
        gdal.VSICurlClearCache()
        with self.lock:
            self.requests = self.bytes = 0
        ds = gdal.Open("/vsicurl/http://127.0.0.1:%d/%s" % (self.server.server_address[1], name))
        reader(ds)
        ds = None
        with self.lock:
            return self.requests, self.bytes

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def jpeg_markers(data):
    """The markers of a JPEG stream's header, up to its scan."""
    markers, at = [], 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        marker = data[at + 1]
        markers.append(marker)
        if marker in (0xD9, 0xDA):
            break
        at += 2 + int.from_bytes(data[at + 2:at + 4], "big")
    return markers


class Jpeg(unittest.TestCase):
    """JPEG as GDAL writes it, read as a web map reads it: over HTTP."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_ycbcr_images_name_their_subsampling_and_the_tables_hold_only_quantisation(self):
        import tifffile
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_geotiff(src, classmap(700, 600), overviews=[2])
        dqt, dht = 0xDB, 0xC4
        for options, ycbcr in ((["--cog"], True), (["-t", "256", "-O", "mode"], True),
                               ([], True), (["-r", "32"], True), (["--cog", "-A"], True),
                               (["--cog", "-c", "jpeg:90r"], False),
                               (["-p", "separate"], False)):
            with self.subTest(options):
                codec = [] if "-c" in options else ["-c", "jpeg"]
                r = run("-q", *codec, *options, src, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                with tifffile.TiffFile(dst) as t, open(dst, "rb") as f:
                    images = [p for p in t.pages if p.photometric != 4]  # not the masks
                    self.assertTrue(images)
                    for page in images:
                        tags = page.tags
                        self.assertEqual(page.photometric == 6, ycbcr)
                        if ycbcr:
                            self.assertEqual(tags["YCbCrSubSampling"].value, (2, 2))
                            self.assertEqual(tags["ReferenceBlackWhite"].value,
                                             (0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1))
                        else:
                            self.assertNotIn("YCbCrSubSampling", tags)
                        tables = jpeg_markers(bytes(tags["JPEGTables"].value))
                        self.assertIn(dqt, tables)
                        self.assertNotIn(dht, tables)
                        # Each block carries its own Huffman tables.
                        f.seek(page.dataoffsets[0])
                        self.assertIn(dht, jpeg_markers(f.read(page.databytecounts[0])))

    def test_a_window_over_http_costs_no_more_than_gdals_own_jpeg_cog(self):
        src = self.path("map.tif")
        values = classmap(2048, 2048)
        palette_geotiff(src, values)
        ours, gdals = self.path("ours.tif"), self.path("gdal.tif")
        r = run("-q", "--cog", "-c", "jpeg", src, ours)
        self.assertEqual(r.returncode, 0, r.stderr)
        gdal.Translate(gdals, src, options="-of COG -co COMPRESS=JPEG -expand rgb")
        # Decoding is unchanged: the pixels are those of GDAL's JPEG.
        self.assertTrue(numpy.array_equal(gdal.Open(ours).ReadAsArray(),
                                          gdal.Open(gdals).ReadAsArray()))
        options = {"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR",
                   "CPL_VSIL_CURL_ALLOWED_EXTENSIONS": ".tif", "GDAL_HTTP_MULTIRANGE": "SINGLE"}
        for key, value in options.items():
            gdal.SetConfigOption(key, value)
            self.addCleanup(gdal.SetConfigOption, key, None)
        # Straight to the server, whatever proxy the machine names.
        for key in ("no_proxy", "NO_PROXY"):
            self.addCleanup(os.environ.__setitem__, key, os.environ.get(key, ""))
            os.environ[key] = "127.0.0.1"
        served = RangeServer(self.dir.name)
        self.addCleanup(served.close)

        def window(ds):
            self.assertIsNotNone(ds.ReadRaster(768, 768, 256, 256))

        def smallest(ds):
            band = ds.GetRasterBand(1)
            self.assertIsNotNone(band.GetOverview(band.GetOverviewCount() - 1).ReadRaster())

        requests, sent = served.read("ours.tif", window)
        theirs, theirsent = served.read("gdal.tif", window)
        self.assertLessEqual(requests, theirs)
        self.assertLessEqual(abs(sent - theirsent), 0.03 * theirsent, (sent, theirsent))
        # The smallest overview: no block of another level read to learn
        # the subsampling.
        self.assertLessEqual(served.read("ours.tif", smallest)[0],
                             served.read("gdal.tif", smallest)[0])


def nearest(values, f):
    return values[::f, ::f]


def mode(values, f):
    height, width = values.shape
    out = numpy.zeros(((height + f - 1) // f, (width + f - 1) // f), values.dtype)
    for y in range(out.shape[0]):
        for x in range(out.shape[1]):
            block = values[y * f:(y + 1) * f, x * f:(x + 1) * f]
            out[y, x] = numpy.bincount(block.ravel()).argmax()  # the lowest on a tie
    return out


def overview_rgb(ds, i):
    band = ds.GetRasterBand(1).GetOverview(i)
    return numpy.dstack([ds.GetRasterBand(b + 1).GetOverview(i).ReadAsArray()
                         for b in range(ds.RasterCount)]), (band.XSize, band.YSize)



class Overviews(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def check_levels(self, dst, levels, tile):
        """`levels` are index arrays, largest first."""
        ds = gdal.Open(dst)
        self.assertEqual(ds.GetRasterBand(1).GetOverviewCount(), len(levels))
        for i, want in enumerate(levels):
            got, size = overview_rgb(ds, i)
            self.assertEqual(size, (want.shape[1], want.shape[0]))
            self.assertEqual(ds.GetRasterBand(1).GetOverview(i).GetBlockSize(), tile)
            self.assertTrue(numpy.array_equal(got, colours(256)[want]), "level %d" % i)

    def test_the_inputs_overviews_are_converted_pixel_for_pixel(self):
        values = classmap(301, 173)
        src = self.path("in.tif")
        palette_geotiff(src, values, ["TILED=YES", "COMPRESS=LZW"], overviews=[2, 4, 8])
        ds = gdal.Open(src)
        levels = [ds.GetRasterBand(1).GetOverview(i).ReadAsArray() for i in range(3)]
        ds = None
        for options, tile in ((["-t", "32x16"], [32, 16]),
                              (["-t", "64", "-p", "separate", "-c", "zip:2"], [64, 64]),
                              (["--cog", "-t", "32", "-c", "zstd"], [32, 32])):
            with self.subTest(options):
                dst = self.path("out.tif")
                r = run("-q", *options, src, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.check_levels(dst, levels, tile)

    def test_built_overviews_follow_the_index_rules_and_replace_the_inputs(self):
        values = classmap(301, 173, classes=5)
        src = self.path("in.tif")
        palette_geotiff(src, values, overviews=[2])
        factors = [2, 4, 8, 16]  # down to 19 x 11, the first within a 32 x 32 tile
        for method, rule in (("nearest", nearest), ("mode", mode)):
            for options in (["-t", "32"], ["--cog", "-t", "32", "-p", "separate", "-c", "lzw"]):
                with self.subTest(method=method, options=options):
                    dst = self.path("out.tif")
                    r = run("-q", "-j", "3", "-O", method, *options, src, dst)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.check_levels(dst, [rule(values, f) for f in factors], [32, 32])
                    if "--cog" in options:
                        self.assertEqual(cog_problems(dst), [])

    def test_overviews_are_reduced_images_in_the_main_chain(self):
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_geotiff(src, classmap(100, 60))
        r = run("-q", "-O", "mode", "-t", "16", src, dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        import tifffile
        with tifffile.TiffFile(dst) as t:
            self.assertEqual([p.subfiletype for p in t.pages], [0, 1, 1, 1])
            self.assertEqual([p.shape[:2] for p in t.pages], [(60, 100), (30, 50), (15, 25), (8, 13)])
            self.assertTrue(all(p.is_tiled for p in t.pages))

    def test_the_inputs_overviews_go_largest_first_whatever_their_order(self):
        values = classmap(301, 173)
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_geotiff(src, values, ["TILED=YES"], overviews=[4, 8])
        ds = gdal.Open(src, gdal.GA_Update)  # as gdaladdo 4 8, then gdaladdo 2
        ds.BuildOverviews("NEAREST", [2])
        ds = None
        import tifffile
        with tifffile.TiffFile(src) as t:
            self.assertEqual([p.shape[1] for p in t.pages], [301, 76, 38, 151])
        ds = gdal.Open(src)
        band = ds.GetRasterBand(1)
        levels = sorted((band.GetOverview(i).ReadAsArray() for i in range(3)),
                        key=lambda a: -a.shape[1])
        ds = None
        for options in (["--cog", "-c", "deflate:2"], ["-t", "64"]):
            with self.subTest(options):
                r = run(*options, "-t", "64", src, dst)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.check_levels(dst, levels, [64, 64])
                if "--cog" in options:
                    self.assertEqual(cog_problems(dst), [])
                    self.assertEqual(frame_problems(dst), [])

    def test_an_overview_not_smaller_than_the_image_before_is_left_out_with_a_warning(self):
        import tifffile
        values = classmap(300, 200)
        table = numpy.zeros((3, 256), numpy.uint16)
        table[:, :] = colours(256).T.astype(numpy.uint16) * 257
        src, dst = self.path("in.tif"), self.path("out.tif")
        # Directories 2 to 6: 75 x 50, 150 x 100, 100 x 150, 150 x 100 again,
        # and one of the image's own size.
        overviews = [values[::4, ::4], values[::2, ::2], values[::2, ::2].T[:150, :100] % 5,
                     (values[::2, ::2] + 1) % 12, (values + 2) % 12]
        self.assertEqual([o.shape for o in overviews], [(50, 75), (100, 150), (150, 100),
                                                        (100, 150), values.shape])
        with tifffile.TiffWriter(src) as t:
            t.write(values.astype(numpy.uint8), photometric="palette", colormap=table,
                    tile=(16, 16))
            for level in overviews:
                t.write(level.astype(numpy.uint8), photometric="minisblack", subfiletype=1,
                        tile=(16, 16))
        r = run("--cog", "-t", "64", src, dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Sorted: the image's size (directory 6), 150 x 100 (3), 150 x 100 (5),
        # 100 x 150 (4), 75 x 50 (2); the first is not smaller than the image,
        # the third not smaller than the second, the fourth not as long.
        self.assertEqual(r.stderr, "".join(
            "%s: Warning, the overview in directory %d is not smaller than the image before "
            "it; left out.\n" % (src, d) for d in (6, 5, 4)))
        self.check_levels(dst, [overviews[1], overviews[0]], [64, 64])
        self.assertEqual(cog_problems(dst), [])
        self.assertEqual(frame_problems(dst), [])
        r = run("-q", "--cog", "-t", "64", src, dst)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_tiled_output_has_no_strip_fields(self):
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_geotiff(src, classmap(200, 120), ["BLOCKYSIZE=8"], overviews=[2])
        import tifffile
        with tifffile.TiffFile(src) as t:
            self.assertIn("RowsPerStrip", t.pages[0].tags)  # carried unless dropped
        strip = {"RowsPerStrip", "StripOffsets", "StripByteCounts"}
        for options in (["-t", "32"], ["-t", "32", "-O", "nearest", "-p", "separate"],
                        ["-t", "32", "-A", "-c", "jpeg"], ["--cog", "-t", "32", "-O", "mode"],
                        ["--cog", "-t", "32", "-A", "-c", "jpeg"]):
            with self.subTest(options):
                r = run("-q", *options, src, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                with tifffile.TiffFile(dst) as t:
                    self.assertGreater(len(t.pages), 1)
                    for page in t.pages:
                        self.assertTrue(page.is_tiled)
                        self.assertEqual(strip & {tag.name for tag in page.tags}, set(),
                                         page.shape)


class Cog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_the_validator_finds_nothing_for_every_codec_and_overview_source(self):
        values = classmap(1100, 600)
        plain, withoverviews = self.path("plain.tif"), self.path("ovr.tif")
        palette_geotiff(plain, values, ["COMPRESS=DEFLATE"])
        palette_geotiff(withoverviews, values, ["TILED=YES"], overviews=[2, 4])
        for codec in CODECS:
            for src, options in ((plain, []), (withoverviews, []), (plain, ["-O", "mode"]),
                                 (withoverviews, ["-p", "separate"])):
                with self.subTest(codec=codec, src=os.path.basename(src), options=options):
                    dst = self.path("out.tif")
                    r = run("-q", "--cog", "-c", codec, *options, src, dst)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(cog_problems(dst), [])
                    self.assertEqual(frame_problems(dst), [])
                    ds = gdal.Open(dst)
                    self.assertEqual(ds.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG")
                    self.assertEqual(ds.GetRasterBand(1).GetBlockSize(), [512, 512])
                    self.assertIn("UTM zone 33N", ds.GetProjection())
                    # The input's 550 x 300 and 275 x 150, or built down to
                    # the first level within a tile: the same.
                    self.assertEqual(ds.GetRasterBand(1).GetOverviewCount(), 2)
                    if not codec.startswith("jpeg"):
                        self.assertTrue(numpy.array_equal(rgb_of(ds), colours(256)[values]))

    def test_the_recipes_write_the_standard_deflate_code_and_gdal_reports_the_predictor(self):
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_geotiff(src, classmap(1100, 600), ["COMPRESS=DEFLATE"])
        # The second recipe is for a map with a nodata value, which it warns
        # of without -A; the first for a map without, which it warns of with.
        nodata = self.path("nodata.tif")
        palette_geotiff(nodata, classmap(1100, 600), ["COMPRESS=DEFLATE"])
        ds = gdal.Open(nodata, gdal.GA_Update)
        ds.GetRasterBand(1).SetNoDataValue(0)
        ds = None
        import tifffile
        for options, src in ((["-O", "mode"], src), (["-A", "-O", "mode"], nodata)):
            with self.subTest(options):
                r = run("--cog", *options, "-c", "deflate:2", src, dst)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(cog_problems(dst), [])
                info = subprocess.run(["gdalinfo", dst], capture_output=True, text=True,
                                      check=True).stdout
                structure = info[info.index("Image Structure Metadata:"):].split("\n")
                structure = structure[1:structure.index("Corner Coordinates:")]
                self.assertIn("  COMPRESSION=DEFLATE", structure)
                self.assertIn("  LAYOUT=COG", structure)
                self.assertIn("  PREDICTOR=2", structure)
                with tifffile.TiffFile(dst) as t:
                    self.assertEqual([(p.compression, p.predictor) for p in t.pages],
                                     [(8, 2)] * 3)

    def test_an_image_within_one_tile_is_a_cog_of_one_directory(self):
        for width, height, options in ((320, 200, []), (512, 512, []), (1, 1, ["-A"]),
                                       (500, 300, ["-t", "1024", "-c", "jpeg"])):
            with self.subTest(size=(width, height), options=options):
                values = classmap(width, height)
                src, dst = self.path("small.tif"), self.path("small-cog.tif")
                palette_geotiff(src, values, ["COMPRESS=LZW"])
                r = run("-q", "--cog", *options, src, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(cog_problems(dst), [])
                self.assertEqual(frame_problems(dst), [])
                ds = gdal.Open(dst)
                self.assertEqual(ds.GetRasterBand(1).GetOverviewCount(), 0)
                if "jpeg" not in options:
                    self.assertTrue(numpy.array_equal(rgb_of(ds)[..., :3],
                                                      colours(256)[values][..., :3]))

    def test_only_cog_output_has_the_structural_block(self):
        src = self.path("in.tif")
        palette_geotiff(src, classmap(700, 400), overviews=[2])
        for options in (["-t", "64"], ["-t", "64", "-O", "mode"], []):
            with self.subTest(options):
                dst = self.path("out.tif")
                r = run("-q", *options, src, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(dst, "rb") as f:
                    self.assertNotIn(b"GDAL_STRUCTURAL_METADATA", f.read(4096))
                ds = gdal.Open(dst)
                self.assertIsNone(ds.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"))

    @unittest.skipUnless(os.environ.get("QUORBEL_LARGE_TESTS"),
                         "set QUORBEL_LARGE_TESTS=1 to convert a 1.4 gigapixel image")
    def test_a_bigtiff_cog_has_the_block_after_its_longer_header(self):
        # 40000 x 36000 RGB could outgrow 4 GiB, so the output is BigTIFF,
        # whatever the codec makes of one class.
        src, dst = self.path("in.tif"), self.path("out.tif")
        width, height = 40000, 36000
        ds = gdal.GetDriverByName("GTiff").Create(src, width, height, 1, gdal.GDT_Byte,
                                                  ["COMPRESS=DEFLATE", "TILED=YES"])
        table = gdal.ColorTable()
        for i, rgb in enumerate(colours(256)):
            table.SetColorEntry(i, (int(rgb[0]), int(rgb[1]), int(rgb[2]), 255))
        ds.GetRasterBand(1).SetRasterColorTable(table)
        stripes = numpy.tile((numpy.arange(width) // 64 % 3).astype(numpy.uint8), (1000, 1))
        for y in range(0, height, 1000):
            ds.GetRasterBand(1).WriteArray(stripes, 0, y)
        ds = None
        for options in ([], ["-A", "-c", "jpeg"]):
            with self.subTest(options):
                r = run("-q", "--cog", *options, src, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(dst, "rb") as f:
                    self.assertEqual(f.read(4), b"II+\0")
                self.assertEqual(frame_problems(dst), [])
                self.assertEqual(cog_problems(dst), [])
                ds = gdal.Open(dst)
                self.assertEqual(ds.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG")

    def test_the_bytes_are_the_same_for_any_number_of_threads_and_replace_atomically(self):
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_geotiff(src, classmap(1300, 700))
        made = []
        for threads in ("1", "4", "8"):
            with open(dst, "wb") as f:
                f.write(b"old")
            r = run("-q", "-j", threads, "--cog", "-c", "zip:2", "-O", "mode", src, dst)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(dst, "rb") as f:
                made.append(f.read())
        self.assertEqual(made[0], made[1])
        self.assertEqual(made[0], made[2])
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["in.tif", "out.tif"])


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
