"""End-to-end checks of WebP output (-c webp[:Q], -c webp:lossless) read
back by GDAL: lossless pixels exact in strips, tiles and --cog at every
level, lossy ones close, -A as the WebP stream's own alpha at every level,
GDAL's COG validator, and the bytes over -j.

usage: webp_test.py path/to/quorbel"""
import os
import subprocess
import sys
import unittest

import numpy
import tifffile
from osgeo import gdal

from alpha_test import palette_tiff, scene
from gisfiles import FolderCase, colours, cog_problems, frame_problems
from web_test import classmap, palette_geotiff, rgb_of

gdal.UseExceptions()
TOOL = None


def run(*args):
    return subprocess.run([TOOL, "-q", *args], capture_output=True, text=True)


def levels(path):
    """Every level's pixels, the main image first, as GDAL reads them."""
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    out = [rgb_of(ds)]
    for i in range(band.GetOverviewCount()):
        out.append(numpy.dstack([ds.GetRasterBand(b + 1).GetOverview(i).ReadAsArray()
                                 for b in range(ds.RasterCount)]))
    return out


def webp_streams(path):
    """The WebP stream of every block of the first image."""
    with tifffile.TiffFile(path) as t:
        page, fh = t.pages[0], t.filehandle
        for at, count in zip(page.dataoffsets, page.databytecounts):
            fh.seek(at)
            yield fh.read(count)


def palette_coded(stream):
    """Whether a lossless WebP stream's first transform is colour indexing,
    libwebp's palette mode: the VP8L chunk after the RIFF header, its
    signature byte, 14 + 14 bits of size, 1 of alpha and 3 of version,
    then a bit saying a transform follows and 2 giving its type, 3."""
    assert stream[:4] == b"RIFF" and stream[8:16] == b"WEBPVP8L", stream[:16]
    bits = int.from_bytes(stream[21:29], "little")
    return (bits >> 32) & 1 == 1 and (bits >> 33) & 3 == 3


def psnr(a, b):
    mse = numpy.mean((a.astype(numpy.float64) - b.astype(numpy.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)


def flat_classes(width, height):
    """A class map of large flat regions, as the benchmark's: its classes
    change only every few dozen pixels."""
    y, x = numpy.mgrid[0:height, 0:width]
    return ((x // 53) * 31 + (y // 37) * 17 + ((x + y) // 151) % 3 * 5) % 12


def smooth_photo(path, width, height):
    """A photograph-like palette image: 256 colours along a smooth ramp,
    and indices that vary smoothly over the image."""
    y, x = numpy.mgrid[0:height, 0:width]
    values = (128 + 100 * numpy.sin(x / 41.0) * numpy.cos(y / 29.0)
              + 20 * numpy.sin((x + y) / 17.0)).clip(0, 255).astype(numpy.uint8)
    ds = gdal.GetDriverByName("GTiff").Create(path, width, height, 1, gdal.GDT_Byte)
    table = gdal.ColorTable()
    ramp = []
    for i in range(256):
        t = i / 255.0
        rgb = (int(255 * t), int(255 * (0.5 + 0.5 * numpy.sin(3 * t))), int(255 * (1 - t) ** 2))
        table.SetColorEntry(i, rgb + (255,))
        ramp.append(rgb)
    band = ds.GetRasterBand(1)
    band.SetRasterColorTable(table)
    band.WriteArray(values)
    ds = None
    return numpy.array(ramp, dtype=numpy.uint8)[values]


class Base(FolderCase):

    def convert(self, src, name, *options):
        dst = self.path(name)
        r = run(*options, src, dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        return dst


class Lossless(Base):
    def test_every_layout_and_level_is_exact_and_marked_lossless(self):
        values = classmap(700, 400)
        plain, withoverviews = self.path("plain.tif"), self.path("ovr.tif")
        palette_geotiff(plain, values, ["COMPRESS=DEFLATE"])
        palette_geotiff(withoverviews, values, ["TILED=YES"], overviews=[2, 4])
        for src, layout in ((plain, []), (plain, ["-r", "7"]), (plain, ["-t", "32x48"]),
                            (withoverviews, ["-t", "64"]), (plain, ["--cog"]),
                            (plain, ["--cog", "-O", "mode"]), (withoverviews, ["--cog"])):
            with self.subTest(src=os.path.basename(src), layout=layout):
                # Deflate's levels are the exact pixels the WebP ones must be.
                want = levels(self.convert(src, "zip.tif", "-c", "zip:2", *layout))
                got = self.convert(src, "webp.tif", "-c", "webp:lossless", *layout)
                self.assertTrue(numpy.array_equal(want[0], colours(256)[values]))
                got_levels = levels(got)
                self.assertEqual(len(got_levels), len(want))
                for level, (w, g) in enumerate(zip(want, got_levels)):
                    self.assertTrue(numpy.array_equal(w, g), "level %d" % level)
                ds = gdal.Open(got)
                self.assertEqual(ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "WEBP")
                self.assertEqual(ds.GetMetadataItem("COMPRESSION_REVERSIBILITY",
                                                    "IMAGE_STRUCTURE"), "LOSSLESS")
                with tifffile.TiffFile(got) as t:
                    for page in t.pages:
                        self.assertEqual((page.compression, page.samplesperpixel,
                                          page.photometric, page.predictor), (50001, 3, 2, 1))
                # Twelve classes: every block in WebP's palette mode.
                self.assertTrue(all(palette_coded(s) for s in webp_streams(got)))

    def test_more_colours_than_a_webp_palette_holds_stay_exact(self):
        # 3000 entries, each a colour of its own (the shared palette
        # repeats every 256).
        entries = numpy.array([(i % 256, i // 256 * 20, i * 7 % 256) for i in range(3000)],
                              dtype=numpy.uint8)
        rng = numpy.random.default_rng(9)
        values = rng.integers(0, 3000, (90, 130))
        src = self.path("in.tif")
        ds = gdal.GetDriverByName("GTiff").Create(src, 130, 90, 1, gdal.GDT_UInt16)
        table = gdal.ColorTable()
        for i, rgb in enumerate(entries):
            table.SetColorEntry(i, tuple(int(c) for c in rgb) + (255,))
        ds.GetRasterBand(1).SetRasterColorTable(table)
        ds.GetRasterBand(1).WriteArray(values)
        ds = None
        for layout in ([], ["-t", "32"]):
            with self.subTest(layout=layout):
                got = self.convert(src, "out.tif", "-c", "webp:lossless", *layout)
                self.assertTrue(numpy.array_equal(rgb_of(gdal.Open(got)), entries[values]))
                # The first block holds far more than 256 colours.
                self.assertFalse(palette_coded(next(webp_streams(got))))


    def test_every_page_with_a_is_exact_and_a_page_not_palette_is_copied(self):
        rng = numpy.random.default_rng(4)
        colormap = (colours(256).T.astype(numpy.uint16) * 257)
        pages = [rng.integers(0, 12, (40, 70), dtype=numpy.uint8),
                 rng.integers(0, 200, (33, 51), dtype=numpy.uint8)]
        grey = rng.integers(0, 256, (20, 30), dtype=numpy.uint8)
        src = self.path("pages.tif")
        with tifffile.TiffWriter(src) as w:
            for values in pages:
                w.write(values, photometric="palette", colormap=colormap, metadata=None)
            w.write(grey, photometric="minisblack", compression="zlib", metadata=None)
        got = self.convert(src, "out.tif", "-a", "-c", "webp:lossless")
        for i, values in enumerate(pages):
            page = gdal.Open("GTIFF_DIR:%d:%s" % (i + 1, got))
            self.assertTrue(numpy.array_equal(rgb_of(page), colours(256)[values]), "page %d" % i)
        with tifffile.TiffFile(got) as t:
            self.assertEqual([p.compression for p in t.pages], [50001, 50001, 8])
            self.assertTrue(numpy.array_equal(t.pages[2].asarray(), grey))


class Lossy(Base):
    def test_the_default_quality_is_close_and_quality_orders_bytes_and_error(self):
        classes, photo = self.path("classes.tif"), self.path("photo.tif")
        palette_geotiff(classes, flat_classes(600, 400))
        images = {classes: colours(256)[flat_classes(600, 400)],
                  photo: smooth_photo(photo, 600, 400)}
        for src, want in images.items():
            for layout in ([], ["-t", "128"], ["--cog"]):
                with self.subTest(src=os.path.basename(src), layout=layout):
                    got = self.convert(src, "out.tif", "-c", "webp", *layout)
                    ds = gdal.Open(got)
                    self.assertEqual(ds.GetMetadataItem("COMPRESSION_REVERSIBILITY",
                                                        "IMAGE_STRUCTURE"), "LOSSY")
                    self.assertGreaterEqual(psnr(rgb_of(ds), want), 30.0)
            made = []
            for quality in ("20", "75", "98"):
                got = self.convert(src, "q%s.tif" % quality, "-c", "webp:" + quality)
                made.append((os.path.getsize(got), psnr(rgb_of(gdal.Open(got)), want)))
            self.assertEqual(sorted(made), made, os.path.basename(src))
            # -c webp is webp:75.
            with open(self.convert(src, "default.tif", "-c", "webp"), "rb") as a, \
                    open(self.path("q75.tif"), "rb") as b:
                self.assertEqual(a.read(), b.read())


class Alpha(Base):
    def test_the_alpha_is_the_fourth_sample_at_every_level_and_exact(self):
        values, mask = scene(300, 200)
        src = self.path("in.tif")
        palette_tiff(src, values, ["COMPRESS=DEFLATE"], nodata=2, mask=mask)
        opaque = mask & (values != 2)
        for codec in ("webp:lossless", "webp", "webp:10"):
            for layout in (["--cog"], ["-t", "64", "-O", "mode"], ["-r", "16"]):
                with self.subTest(codec=codec, layout=layout):
                    want = levels(self.convert(src, "zip.tif", "-A", "-c", "zip:2", *layout))
                    got = self.convert(src, "webp.tif", "-A", "-c", codec, *layout)
                    self.assertTrue(numpy.array_equal(want[0][:, :, 3] == 255, opaque))
                    got_levels = levels(got)
                    self.assertEqual(len(got_levels), len(want))
                    for level, (w, g) in enumerate(zip(want, got_levels)):
                        self.assertTrue(numpy.array_equal(w[:, :, 3], g[:, :, 3]),
                                        "alpha of level %d" % level)
                        # WebP keeps no colour under a transparent pixel.
                        seen = w[:, :, 3] == 255
                        if codec == "webp:lossless":
                            self.assertTrue(numpy.array_equal(w[seen][:, :3], g[seen][:, :3]),
                                            "colours of level %d" % level)
                    with tifffile.TiffFile(got) as t:
                        for page in t.pages:  # no mask images: the alpha is in the stream
                            self.assertEqual((page.subfiletype & 4, page.samplesperpixel,
                                              page.extrasamples, page.compression),
                                             (0, 4, (2,), 50001))
                    ds = gdal.Open(got)
                    self.assertEqual(ds.GetRasterBand(4).GetColorInterpretation(),
                                     gdal.GCI_AlphaBand)
                    self.assertEqual(ds.GetRasterBand(1).GetMaskFlags(),
                                     gdal.GMF_ALPHA | gdal.GMF_PER_DATASET)


class Cog(Base):
    def test_the_validator_finds_nothing_with_alpha_and_without(self):
        values, mask = scene(1100, 600)
        src = self.path("in.tif")
        palette_tiff(src, values, ["TILED=YES"], nodata=3, mask=mask, overviews=[2, 4])
        for codec in ("webp:lossless", "webp"):
            for options in ([], ["-A"], ["-O", "nearest", "-A"], ["-t", "256"]):
                with self.subTest(codec=codec, options=options):
                    dst = self.convert(src, "out.tif", "--cog", "-c", codec, *options)
                    self.assertEqual(cog_problems(dst), [])
                    self.assertEqual(frame_problems(dst), [])
                    ds = gdal.Open(dst)
                    self.assertEqual(ds.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG")
                    self.assertEqual(ds.GetRasterBand(1).GetOverviewCount(), 2)


class Threads(Base):
    def test_the_bytes_are_the_same_for_any_number_of_threads(self):
        values, mask = scene(700, 400)
        src = self.path("in.tif")
        palette_tiff(src, values, ["COMPRESS=DEFLATE"], nodata=1, mask=mask)
        for options in (["-c", "webp:lossless", "--cog", "-A"], ["-c", "webp", "-t", "64"],
                        ["-c", "webp:lossless", "-r", "16"], ["-c", "webp:60", "-A"],
                        ["-c", "webp", "-t", "64", "-O", "mode"]):
            with self.subTest(options):
                made = []
                for threads in ("1", "3", "8"):
                    dst = self.convert(src, "out%s.tif" % threads, "-j", threads, *options)
                    with open(dst, "rb") as f:
                        made.append(f.read())
                self.assertEqual(made[0], made[1])
                self.assertEqual(made[0], made[2])


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
