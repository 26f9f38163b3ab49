"""End-to-end checks of transparency: -A as a fourth sample (unassociated
alpha) or, with JPEG, as a mask image, and the input's internal mask
carried without -A; the masks as GDAL reads them, GDAL's COG validator,
and the bytes over -j.

usage: alpha_test.py path/to/quorbel"""
import os
import subprocess
import sys
import unittest

import numpy
import tifffile
from osgeo import gdal

from gisfiles import FolderCase, CODECS, USAGE, cog_problems, colours, frame_problems

gdal.UseExceptions()
TOOL = None



def palette_tiff(path, values, options=(), dtype=gdal.GDT_Byte, nodata=None, mask=None,
                 overviews=None):
    """A palette TIFF written by GDAL; `mask` (0 where transparent) goes
    into its internal mask, the 1-bit NewSubfileType 4 image."""
    height, width = values.shape
    gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", "YES")
    try:
        ds = gdal.GetDriverByName("GTiff").Create(path, width, height, 1, dtype, list(options))
        table = gdal.ColorTable()
        for i, rgb in enumerate(colours(65536 if dtype == gdal.GDT_UInt16 else 256)):
            table.SetColorEntry(i, (int(rgb[0]), int(rgb[1]), int(rgb[2]), 255))
        band = ds.GetRasterBand(1)
        band.SetRasterColorTable(table)
        band.WriteArray(values)
        if nodata is not None:
            band.SetNoDataValue(nodata)
        if mask is not None:
            ds.CreateMaskBand(gdal.GMF_PER_DATASET)
            band.GetMaskBand().WriteArray(mask.astype(numpy.uint8) * 255)
        if overviews:
            ds.BuildOverviews("NEAREST", overviews)
        ds = None
    finally:
        gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", None)


def scene(width, height, classes=7, seed=3):
    """Indices, and an input mask with holes of several shapes."""
    rng = numpy.random.default_rng(seed)
    values = rng.integers(0, classes, (height, width))
    y, x = numpy.mgrid[0:height, 0:width]
    mask = ~(((x - width // 3) ** 2 + (y - height // 2) ** 2 < (height // 4) ** 2) |
             (rng.random((height, width)) < 0.05) | (x == width - 1))
    return values, mask


def run(*args):
    return subprocess.run([TOOL, "-q", *args], capture_output=True, text=True)


def gdal_mask(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    return band.GetMaskFlags(), band.GetMaskBand().ReadAsArray(), ds



class Base(FolderCase):

    def assertMask(self, path, opaque, flags):
        got_flags, got, ds = gdal_mask(path)
        self.assertEqual(got_flags, flags)
        self.assertTrue(numpy.array_equal(got, numpy.where(opaque, 255, 0)),
                        "%d pixels differ" % numpy.count_nonzero((got != 0) != opaque))
        return ds

    def assertMaskImage(self, path, blocks):
        """The mask image in the form GDAL writes: right after the main
        image, a bit a pixel, a transparency mask, Deflate, its blocks."""
        with tifffile.TiffFile(path) as t:
            image, mask = t.pages[0], t.pages[1]
            self.assertEqual((mask.subfiletype, mask.photometric, mask.bitspersample,
                              mask.samplesperpixel, mask.compression), (4, 4, 1, 1, 8))
            self.assertEqual((mask.imagelength, mask.imagewidth), (image.imagelength, image.imagewidth))
            self.assertEqual(mask.is_tiled, image.is_tiled)
            if image.is_tiled:
                self.assertEqual((mask.tilelength, mask.tilewidth), blocks)
            else:
                self.assertEqual(mask.rowsperstrip, image.rowsperstrip)


class Alpha(Base):
    def test_gdal_reads_the_mask_as_0_exactly_where_the_input_is_transparent(self):
        values, mask = scene(203, 97)
        src = self.path("in.tif")
        palette_tiff(src, values, ["COMPRESS=DEFLATE"], nodata=2, mask=mask)
        opaque = mask & (values != 2)
        want = colours(256)[values]
        for codec in CODECS:
            for planar in ("contig", "separate"):
                for layout in ([], ["-t", "32x16"]):
                    with self.subTest(codec=codec, planar=planar, layout=layout):
                        dst = self.path("out.tif")
                        r = run("-A", "-c", codec, "-p", planar, *layout, src, dst)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        if codec.startswith("jpeg"):
                            ds = self.assertMask(dst, opaque, gdal.GMF_PER_DATASET)
                            self.assertEqual(ds.RasterCount, 3)
                            self.assertMaskImage(dst, (16, 32))
                            continue
                        ds = self.assertMask(dst, opaque, gdal.GMF_ALPHA | gdal.GMF_PER_DATASET)
                        self.assertEqual(ds.RasterCount, 4)
                        self.assertEqual(ds.GetRasterBand(4).GetColorInterpretation(),
                                         gdal.GCI_AlphaBand)
                        rgb = numpy.dstack([ds.GetRasterBand(b).ReadAsArray() for b in (1, 2, 3)])
                        self.assertTrue(numpy.array_equal(rgb, want))
                        with tifffile.TiffFile(dst) as t:
                            self.assertEqual(len(t.pages), 1)  # the alpha alone
                            self.assertEqual(t.pages[0].extrasamples, (2,))

    def test_each_source_of_transparency_alone_and_every_index_depth(self):
        rng = numpy.random.default_rng(5)
        cases = [
            # name, dtype, GDAL options, top index, nodata, with a mask
            ("nodata alone", gdal.GDT_Byte, [], 255, 0, False),
            ("mask alone", gdal.GDT_Byte, [], 255, None, True),
            ("nodata not an index", gdal.GDT_Byte, [], 255, 1.5, False),
            ("16-bit, tiled", gdal.GDT_UInt16, ["TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16"],
             65535, 40000, True),
            ("4-bit", gdal.GDT_Byte, ["NBITS=4"], 15, 9, True),
            ("1-bit", gdal.GDT_Byte, ["NBITS=1", "COMPRESS=PACKBITS"], 1, 1, True),
        ]
        for name, dtype, options, top, nodata, withmask in cases:
            values = rng.integers(0, top + 1, (45, 77))
            if nodata == 40000:
                values[::3, ::5] = 40000
            _, mask = scene(77, 45)
            src = self.path("in.tif")
            palette_tiff(src, values, options, dtype, nodata=nodata,
                         mask=mask if withmask else None)
            opaque = numpy.ones(values.shape, bool)
            if withmask:
                opaque &= mask
            if nodata is not None and nodata == int(nodata):
                opaque &= values != nodata
            for codec, flags in (("zip", gdal.GMF_ALPHA | gdal.GMF_PER_DATASET),
                                 ("jpeg", gdal.GMF_PER_DATASET)):
                for layout in ([], ["-t", "16", "-p", "separate"]):
                    with self.subTest(name, codec=codec, layout=layout):
                        dst = self.path("out.tif")
                        r = run("-A", "-c", codec, *layout, src, dst)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertMask(dst, opaque, flags)

    def test_the_cog_validator_finds_nothing_with_alpha_or_a_mask_image(self):
        values, mask = scene(1100, 600)
        plain, withoverviews = self.path("plain.tif"), self.path("ovr.tif")
        palette_tiff(plain, values, ["COMPRESS=DEFLATE"], nodata=4, mask=mask)
        palette_tiff(withoverviews, values, ["TILED=YES"], nodata=4, mask=mask, overviews=[2, 4])
        opaque = mask & (values != 4)
        for codec in ("none", "zip:2", "zstd", "jpeg", "jpeg:90r"):
            for src, options in ((plain, []), (withoverviews, ["-p", "separate"]),
                                 (plain, ["-O", "mode", "-t", "256"])):
                with self.subTest(codec=codec, src=os.path.basename(src), options=options):
                    dst = self.path("out.tif")
                    r = run("--cog", "-A", "-c", codec, *options, src, dst)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(cog_problems(dst), [])
                    self.assertEqual(frame_problems(dst), [])
                    jpeg = codec.startswith("jpeg")
                    ds = self.assertMask(dst, opaque, gdal.GMF_PER_DATASET if jpeg else
                                         gdal.GMF_ALPHA | gdal.GMF_PER_DATASET)
                    self.assertGreater(ds.GetRasterBand(1).GetOverviewCount(), 0)
                    if jpeg:
                        size = 256 if "256" in options else 512
                        self.assertMaskImage(dst, (size, size))

    def test_the_bytes_are_the_same_for_any_number_of_threads(self):
        values, mask = scene(900, 500)
        src = self.path("in.tif")
        palette_tiff(src, values, ["TILED=YES", "COMPRESS=LZW"], nodata=1, mask=mask)
        for options in (["-A", "-c", "zip:2", "-r", "7"], ["-A", "-c", "jpeg", "-t", "64"],
                        ["-A", "-p", "separate", "-c", "none", "-t", "32x64"],
                        ["-A", "--cog", "-c", "jpeg", "-t", "128"], ["-c", "lzw", "-r", "3"],
                        ["--cog", "-c", "zstd", "-t", "64", "-O", "mode"]):
            with self.subTest(options):
                made = []
                for threads in ("1", "3", "8"):
                    dst = self.path("out%s.tif" % threads)
                    r = run("-j", threads, *options, src, dst)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(dst, "rb") as f:
                        made.append(f.read())
                self.assertEqual(made[0], made[1])
                self.assertEqual(made[0], made[2])


    def test_a_nodata_that_is_no_index_is_named_in_a_warning(self):
        values, _ = scene(40, 30)
        src, dst = self.path("in.tif"), self.path("out.tif")
        for nodata, text in ((1.5, "1.5"), (300, "300"), (-1, "-1")):
            with self.subTest(nodata=nodata):
                palette_tiff(src, values, nodata=nodata)
                r = subprocess.run([TOOL, "-A", src, dst], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, '%s: Warning, the nodata value "%s" is not an index of '
                                 'the image; -A makes no pixel transparent by it.\n' % (src, text))
                self.assertMask(dst, numpy.ones(values.shape, bool),
                                gdal.GMF_ALPHA | gdal.GMF_PER_DATASET)
                self.assertEqual(run("-A", src, dst).stderr, "")  # -q

    def test_a_warning_says_where_transparency_is_lost_or_made_up(self):
        values, mask = scene(40, 30)
        dst = self.path("out.tif")
        inputs = {"plain": {}, "nodata": {"nodata": 0}, "mask": {"mask": mask},
                  "both": {"nodata": 0, "mask": mask}}
        made_up = ": Warning, the input has no nodata value and no mask: -A makes an alpha " \
                  "that is opaque everywhere.\n"
        lost = ": Warning, without -A %s; -A makes %s transparent.\n"
        drawn = 'the nodata value "0" is drawn opaque'
        kept = "the mask is kept as a mask image only, not as alpha"
        cases = [
            ("plain", ["-A"], made_up), ("plain", ["-A", "--cog"], made_up),
            ("plain", ["-A", "-c", "jpeg"], made_up), ("plain", ["--cog"], ""),
            ("nodata", ["-A", "--cog"], ""), ("mask", ["-A"], ""),
            ("nodata", ["--cog"], lost % (drawn, "it")),
            ("nodata", ["-t", "16"], lost % (drawn, "it")),
            ("nodata", ["--cog", "-c", "jpeg"], lost % (drawn, "it")),
            ("mask", ["--cog"], lost % (kept, "it")),
            ("both", ["-t", "16"], lost % (drawn + " and " + kept, "them")),
            # Strips are no map for the web; JPEG holds a mask as a mask
            # image with -A too.
            ("nodata", [], ""), ("mask", [], ""), ("mask", ["--cog", "-c", "jpeg"], ""),
        ]
        for name, options, warning in cases:
            with self.subTest(name, options=options):
                src = self.path(name + ".tif")
                palette_tiff(src, values, **inputs[name])
                r = subprocess.run([TOOL, *options, src, dst], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, src + warning if warning else "")
                self.assertEqual(run(*options, src, dst).stderr, "")  # -q


class CarriedMask(Base):
    def test_without_A_the_inputs_mask_is_carried_and_nodata_is_not(self):
        values, mask = scene(150, 83)
        src = self.path("in.tif")
        palette_tiff(src, values, ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=32"],
                     nodata=3, mask=mask)
        want = colours(256)[values]
        # Every codec: the mask image is Deflate whatever -c is, and its
        # blocks must be encoded as it says.
        for codec in CODECS:
            for layout in ([], ["-p", "separate", "-r", "5"], ["-t", "48x16"],
                           ["--cog", "-t", "32"]):
                with self.subTest(codec=codec, layout=layout):
                    dst = self.path("out.tif")
                    r = run("-c", codec, *layout, src, dst)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    ds = self.assertMask(dst, mask, gdal.GMF_PER_DATASET)
                    self.assertEqual(ds.RasterCount, 3)
                    self.assertMaskImage(dst, (16, 48) if "48x16" in layout else (32, 32))
                    if not codec.startswith("jpeg"):
                        rgb = numpy.dstack([ds.GetRasterBand(b).ReadAsArray() for b in (1, 2, 3)])
                        self.assertTrue(numpy.array_equal(rgb, want))
                    if "--cog" in layout:
                        self.assertEqual(cog_problems(dst), [])
                        self.assertEqual(frame_problems(dst), [])
                        self.assertEqual(ds.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG")

    def test_an_input_without_a_mask_gets_none(self):
        values, _ = scene(60, 40)
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_tiff(src, values, nodata=0, overviews=[2])
        for options in ([], ["-t", "16"]):
            with self.subTest(options):
                r = run(*options, src, dst)
                self.assertEqual(r.returncode, 0, r.stderr)
                flags, _, ds = gdal_mask(dst)
                self.assertEqual(flags, gdal.GMF_ALL_VALID)
                with tifffile.TiffFile(dst) as t:
                    self.assertTrue(all(p.subfiletype & 4 == 0 for p in t.pages))

    def test_a_mask_that_cannot_be_read_gets_255_and_no_output(self):
        values, mask = scene(64, 64)
        src, dst = self.path("in.tif"), self.path("out.tif")
        palette_tiff(src, values, nodata=0, mask=mask)
        with tifffile.TiffFile(src) as t:
            page = t.pages[1]
            offset = page.dataoffsets[0]
            size = page.databytecounts[0]
        with open(src, "r+b") as f:
            f.seek(offset)
            f.write(b"\xff" * size)  # not a Deflate stream
        r = run("-A", src, dst)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertIn("in.tif: The image could not be read to its end.\n", r.stderr)
        self.assertFalse(os.path.exists(dst))


def mode_of(classes, f):
    """Each f by f block's most frequent class, the lowest on a tie."""
    height, width = classes.shape
    out = numpy.empty(((height + f - 1) // f, (width + f - 1) // f), classes.dtype)
    for y in range(out.shape[0]):
        for x in range(out.shape[1]):
            counts = numpy.bincount(classes[y * f:(y + 1) * f, x * f:(x + 1) * f].ravel())
            out[y, x] = numpy.argmax(counts)
    return out


def stepped(opaque, shape):
    """Nearest from the full-resolution transparency to a level of `shape`:
    pixel (x, y) takes pixel (x * W // w, y * H // h)."""
    height, width = opaque.shape
    rows = numpy.arange(shape[0]) * height // shape[0]
    columns = numpy.arange(shape[1]) * width // shape[1]
    return opaque[numpy.ix_(rows, columns)]


def level_opaque(method, opaque, values, f, top):
    """What a built level must hold as opaque, by its rule, in which
    transparency is one class more, losing ties against any index."""
    if method == "nearest":
        return opaque[::f, ::f]
    return mode_of(numpy.where(opaque, values, top + 1), f) <= top


class Levels(Base):
    """Every overview level carries the main image's transparency in the
    same form: the alpha sample, or a mask image of its own."""

    def inputs(self, values, mask):
        """Without overviews; with GDAL's overviews and their masks; and
        with overviews made before the mask, which then have none."""
        plain, masked, bare = self.path("plain.tif"), self.path("masked.tif"), self.path("bare.tif")
        palette_tiff(plain, values, nodata=2, mask=mask)
        palette_tiff(masked, values, ["TILED=YES"], nodata=2, mask=mask, overviews=[2, 4, 8])
        palette_tiff(bare, values, ["TILED=YES"], nodata=2, overviews=[2, 4, 8])
        gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", "YES")
        try:
            ds = gdal.Open(bare, gdal.GA_Update)
            ds.CreateMaskBand(gdal.GMF_PER_DATASET)
            ds.GetRasterBand(1).GetMaskBand().WriteArray(mask.astype(numpy.uint8) * 255)
            ds = None
        finally:
            gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", None)
        with tifffile.TiffFile(masked) as t:
            self.assertEqual([p.subfiletype for p in t.pages], [0, 4, 1, 1, 1, 5, 5, 5])
        with tifffile.TiffFile(bare) as t:
            self.assertEqual(sorted(p.subfiletype for p in t.pages), [0, 1, 1, 1, 4])
        return plain, masked, bare

    def check(self, dst, source, src, mask, values, alpha, jpeg):
        opaque = mask & (values != 2) if alpha else mask
        ds = gdal.Open(dst)
        band = ds.GetRasterBand(1)
        self.assertEqual(band.GetMaskFlags(), gdal.GMF_PER_DATASET if jpeg or not alpha
                         else gdal.GMF_ALPHA | gdal.GMF_PER_DATASET)
        self.assertTrue(numpy.array_equal(band.GetMaskBand().ReadAsArray() != 0, opaque))
        count = band.GetOverviewCount()
        self.assertGreater(count, 1)
        inds = gdal.Open(src)
        inband = inds.GetRasterBand(1)
        for i in range(count):
            level = band.GetOverview(i)
            shape = (level.YSize, level.XSize)
            f = 2 << i
            if source in ("own masks", "stepped"):
                # The input's overview: its own mask, or one stepped down
                # from the full-resolution mask; with -A its nodata pixels.
                inlevel = inband.GetOverview(i)
                if source == "own masks":
                    want = inlevel.GetMaskBand().ReadAsArray() != 0
                else:
                    want = stepped(mask, shape)
                if alpha:
                    want &= inlevel.ReadAsArray() != 2
            else:
                want = level_opaque(source, opaque, values, f, 255)
            got = level.GetMaskBand().ReadAsArray() != 0
            self.assertEqual(got.shape, want.shape)
            self.assertTrue(numpy.array_equal(got, want), "level %d: %d pixels differ"
                            % (i, numpy.count_nonzero(got != want)))
        with tifffile.TiffFile(dst) as t:
            types = [p.subfiletype for p in t.pages]
        # One mask per image wherever any image has one, as web clients
        # need; none with the alpha sample.
        masks = sum(1 for k in types if k & 4)
        self.assertEqual(masks, 0 if alpha and not jpeg else len(types) - masks)
        return types

    def test_every_level_has_the_full_resolution_transparency_for_every_codec(self):
        values, mask = scene(301, 203)
        plain, masked, bare = self.inputs(values, mask)
        sources = [("nearest", plain, ["-O", "nearest"]), ("mode", plain, ["-O", "mode"]),
                   ("own masks", masked, []), ("stepped", bare, [])]
        for codec in CODECS:
            jpeg = codec.startswith("jpeg")
            for alpha in (True, False):
                for name, src, options in sources:
                    for cog in ([], ["--cog"]):
                        with self.subTest(codec=codec, alpha=alpha, source=name, cog=cog):
                            dst = self.path("out.tif")
                            r = run(*(["-A"] if alpha else []), "-c", codec, "-t", "64",
                                    *options, *cog, src, dst)
                            self.assertEqual(r.returncode, 0, r.stderr)
                            types = self.check(dst, name, src, mask, values, alpha, jpeg)
                            if not cog:
                                continue
                            self.assertEqual(cog_problems(dst), [])
                            self.assertEqual(frame_problems(dst), [])
                            if 4 in types:
                                # GDAL's order: the main image and its mask,
                                # the levels, then their masks.
                                self.assertEqual(types, [0, 4] + [1] * 3 + [5] * 3)

    def test_nodata_alone_makes_every_levels_transparency_with_jpeg_too(self):
        values, _ = scene(301, 203)
        plain, withoverviews = self.path("plain.tif"), self.path("ovr.tif")
        palette_tiff(plain, values, nodata=2)
        palette_tiff(withoverviews, values, ["TILED=YES"], nodata=2, overviews=[2, 4, 8])
        everywhere = numpy.ones(values.shape, bool)
        for codec in ("jpeg", "zip"):
            for name, src, options in (("nearest", plain, []), ("mode", plain, ["-O", "mode"]),
                                       ("stepped", withoverviews, [])):
                with self.subTest(codec=codec, source=name):
                    dst = self.path("out.tif")
                    r = run("-A", "--cog", "-c", codec, "-t", "64", *options, src, dst)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.check(dst, name, src, everywhere, values, True, codec == "jpeg")
                    self.assertEqual(cog_problems(dst), [])

    def test_strips_into_tiles_and_16_bit_indices(self):
        rng = numpy.random.default_rng(11)
        values = rng.integers(0, 3, (150, 130)) * 20000
        _, mask = scene(130, 150)
        src = self.path("in.tif")
        palette_tiff(src, values, ["COMPRESS=LZW"], gdal.GDT_UInt16, nodata=40000, mask=mask)
        for alpha in (True, False):
            opaque = mask & (values != 40000) if alpha else mask
            for method in ("nearest", "mode"):
                for codec in ("zip", "jpeg"):
                    with self.subTest(alpha=alpha, method=method, codec=codec):
                        dst = self.path("out.tif")
                        r = run(*(["-A"] if alpha else []), "-c", codec, "-t", "32", "-O",
                                method, src, dst)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        ds = gdal.Open(dst)
                        band = ds.GetRasterBand(1)
                        self.assertGreater(band.GetOverviewCount(), 1)
                        for i in range(band.GetOverviewCount()):
                            level = band.GetOverview(i)
                            want = level_opaque(method, opaque, values, 2 << i, 65535)
                            got = level.GetMaskBand().ReadAsArray() != 0
                            self.assertTrue(numpy.array_equal(got, want), "level %d" % i)

    def test_the_level_masks_bytes_are_the_same_for_any_number_of_threads(self):
        values, mask = scene(700, 500)
        plain, masked, bare = self.inputs(values, mask)
        for src, options in ((plain, ["-O", "mode", "-c", "jpeg"]), (plain, ["-c", "zip"]),
                             (masked, ["-A", "-c", "jpeg"]), (bare, ["-c", "lzw"])):
            for cog in ([], ["--cog"]):
                with self.subTest(src=os.path.basename(src), options=options, cog=cog):
                    made = []
                    for threads in ("1", "8"):
                        dst = self.path("out%s.tif" % threads)
                        r = run("-j", threads, "-t", "64", *options, *cog, src, dst)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        with open(dst, "rb") as f:
                            made.append(f.read())
                    self.assertEqual(made[0], made[1])


class Usage(unittest.TestCase):
    def test_the_usage_text_on_misuse_is_unchanged(self):
        r = subprocess.run([TOOL, "-A"], capture_output=True)
        self.assertEqual(r.returncode, 255)
        reason, usage = r.stderr.split(b"\n", 1)
        self.assertTrue(reason.startswith(b"quorbel: no file names given"), reason)
        self.assertEqual(usage, USAGE)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
