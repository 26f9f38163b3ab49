"""Every page with -a, read back by an independent reader (tifffile): the
palette pages expanded through their own colormaps, the other pages as
they were, the reduced-resolution images left out, PageNumber rewritten.

usage: pages_test.py path/to/quorbel"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy
import tifffile

TOOL = None


def colormap(seed):
    rng = numpy.random.default_rng(seed)
    return rng.integers(0, 65536, size=(3, 256), dtype=numpy.uint16)


class Pages(unittest.TestCase):
    def test_every_page_comes_back_in_order(self):
        rng = numpy.random.default_rng(3)
        first = rng.integers(0, 256, size=(20, 30), dtype=numpy.uint8)
        rgb = rng.integers(0, 256, size=(16, 24, 3), dtype=numpy.uint8)
        grey = rng.integers(0, 256, size=(9, 40), dtype=numpy.uint8)
        last = rng.integers(0, 256, size=(12, 8), dtype=numpy.uint8)
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
            with tifffile.TiffWriter(src) as w:
                w.write(first, photometric="palette", colormap=colormap(1),
                        extratags=[(297, 3, 2, (5, 7), True)])
                w.write(first[::2, ::2], photometric="palette", colormap=colormap(1),
                        subfiletype=1)
                w.write(rgb, photometric="rgb", compression="zlib", predictor=True,
                        extratags=[(297, 3, 2, (6, 7), True)])
                w.write(grey, photometric="minisblack", tile=(16, 16))
                w.write(last, photometric="palette", colormap=colormap(2),
                        compression="zlib", extratags=[(297, 3, 2, (7, 7), True)])
            for options in (["-a"], ["-a", "-c", "zip", "-p", "separate", "-j", "3"]):
                r = subprocess.run([TOOL, "-q", *options, src, dst], capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                with tifffile.TiffFile(dst) as t:
                    pages = t.pages
                    self.assertEqual(len(pages), 4, options)
                    self.assertTrue(numpy.array_equal(
                        self.rgb(pages[0]), (colormap(1) // 257).astype(numpy.uint8).T[first]))
                    self.assertTrue(numpy.array_equal(pages[1].asarray(), rgb))
                    self.assertEqual(pages[1].compression, tifffile.COMPRESSION.ADOBE_DEFLATE)
                    self.assertEqual(pages[1].predictor, 2)
                    self.assertTrue(numpy.array_equal(pages[2].asarray(), grey))
                    self.assertTrue(pages[2].is_tiled)
                    self.assertTrue(numpy.array_equal(
                        self.rgb(pages[3]), (colormap(2) // 257).astype(numpy.uint8).T[last]))
                    numbers = [p.tags[297].value if 297 in p.tags else None for p in pages]
                    self.assertEqual(numbers, [(0, 4), (1, 4), None, (3, 4)])
            # Without -a, the first page alone, its PageNumber as it stands,
            # and a warning that names the pages left out, unless -q.
            r = subprocess.run([TOOL, src, dst], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, src + ": " + self.leftout(3))
            with tifffile.TiffFile(dst) as t:
                self.assertEqual(len(t.pages), 1)
                self.assertEqual(t.pages[0].tags[297].value, (5, 7))
            r = subprocess.run([TOOL, "-q", src, dst], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_the_pages_left_out_are_counted_in_any_byte_order_and_in_bigtiff(self):
        rng = numpy.random.default_rng(4)
        first = rng.integers(0, 256, size=(20, 30), dtype=numpy.uint8)
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
            for bigtiff, byteorder in ((False, ">"), (True, "<"), (True, ">")):
                with self.subTest(bigtiff=bigtiff, byteorder=byteorder):
                    with tifffile.TiffWriter(src, bigtiff=bigtiff, byteorder=byteorder) as w:
                        for subfiletype in (0, 1, 0, 2, 1, 1, 0):
                            w.write(first, photometric="palette", colormap=colormap(1),
                                    subfiletype=subfiletype)
                    with open(src, "rb") as f:
                        r = subprocess.run([TOOL, "-", dst], stdin=f, capture_output=True,
                                           text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "standard input: " + self.leftout(3))
                    r = subprocess.run([TOOL, "-a", "-q", src, dst], capture_output=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with tifffile.TiffFile(dst) as t:
                        self.assertEqual(len(t.pages), 4)

    def test_a_chain_that_loops_counts_each_page_once(self):
        first = numpy.zeros((8, 8), numpy.uint8)
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
            with tifffile.TiffWriter(src) as w:
                for _ in range(4):
                    w.write(first, photometric="palette", colormap=colormap(1))
            with tifffile.TiffFile(src) as t:
                offsets = [p.offset for p in t.pages]
            data = bytearray(open(src, "rb").read())
            for target in offsets:  # the last directory's next: back to each, itself too
                with self.subTest(target=target):
                    last = offsets[-1]
                    entries = int.from_bytes(data[last:last + 2], "little")
                    at = last + 2 + 12 * entries
                    data[at:at + 4] = target.to_bytes(4, "little")
                    with open(src, "wb") as f:
                        f.write(data)
                    r = subprocess.run([TOOL, src, dst], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, src + ": " + self.leftout(3))

    @staticmethod
    def leftout(pages):
        return (f"Warning, only the first page is converted, leaving out {pages} more; "
                "-a converts them all.\n")

    @staticmethod
    def rgb(page):
        pixels = page.asarray()
        if page.planarconfig == tifffile.PLANARCONFIG.SEPARATE:
            pixels = numpy.moveaxis(pixels, 0, -1)
        return pixels


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
