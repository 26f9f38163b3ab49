"""The common slips of a first use, answered with a hint and the status
they always had: a long option with one dash, the names in the wrong
order, and, in a run of many files, an 8-bit colormap named by its file.

usage: slips_test.py path/to/quorbel"""
import os
import subprocess
import sys
import unittest

import numpy
import tifffile

from gisfiles import FolderCase, USAGE

TOOL = None

EIGHTBIT = "Warning, assuming 8-bit colormap.\n"


def palette(path, colormaps):
    """A palette file of a page for each colormap given (3 x 256)."""
    with tifffile.TiffWriter(path) as w:
        for table in colormaps:
            w.write(numpy.arange(64, dtype=numpy.uint8).reshape(8, 8), photometric="palette",
                    colormap=table, metadata=None)


SIXTEEN = numpy.tile(numpy.arange(256, dtype=numpy.uint16) * 257, (3, 1))
EIGHT = numpy.tile(numpy.arange(256, dtype=numpy.uint16), (3, 1))


class Slips(FolderCase):
    def test_the_reason_line_hints_at_the_slip_and_the_usage_text_is_unchanged(self):
        lists = "; quorbel --help lists the options\n"
        more = "; quorbel --help says more\n"
        cases = [
            (["-cog", "a", "b"], 'quorbel: unknown compression "og" for -c (-cog is read as '
                                 'letters: the long option is --cog); quorbel --help lists them\n'),
            (["-version"], "quorbel: unknown option -v (-version is read as letters: the long "
                           "option is --version)" + lists),
            # A letter past the first is misread in "-no-sync", and in "-nosync".
            (["-no-sync", "a", "b"], "quorbel: unknown option -o (-no-sync is read as letters: "
                                     "the long option is --no-sync)" + lists),
            (["-nosync", "a", "b"], "quorbel: unknown option -o (-nosync is read as letters: "
                                    "the long option is --no-sync)" + lists),
            # Only the word that was misread gets the hint.
            (["-c", "og", "-version", "a", "b"],
             'quorbel: unknown compression "og" for -c; quorbel --help lists them\n'),
            (["-j", "0", "-cog", "a", "b"],
             "quorbel: -j 0: not a whole number of threads from 1 to 1024" + more),
            (["-M", "1k", "a", "b"],
             "quorbel: -M 1k: not a whole number of MiB from 1 to 1099511627776" + more),
            (["-t", "10", "a", "b"], "quorbel: -t 10: not a tile size: SIZE or WIDTHxHEIGHT, "
                                     "multiples of 16 up to 65536" + more),
            (["-t", "16", "-O", "bilinear", "a", "b"],
             "quorbel: -O bilinear: not an overview method: nearest or mode" + more),
        ]
        for args, line in cases:
            with self.subTest(args):
                r = subprocess.run([TOOL, *args], capture_output=True)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr, line.encode() + USAGE)
        self.assertEqual(len(USAGE), 668)
        # -help is -h, and shows the help as --help does.
        helped = [subprocess.run([TOOL, word], capture_output=True) for word in ("-help", "--help")]
        self.assertEqual([(r.returncode, r.stderr) for r in helped], [(0, b"")] * 2)
        self.assertEqual(helped[0].stdout, helped[1].stdout)

    def test_a_missing_input_beside_an_existing_tiff_says_the_input_comes_first(self):
        made, missing = self.path("in.tif"), self.path("out.tif")
        palette(made, [SIXTEEN])
        with open(made, "rb") as f:
            before = f.read()
        notes = self.path("notes.txt")
        with open(notes, "w") as f:
            f.write("not a TIFF\n")
        plain = "TIFFOpen: %s: No such file or directory.\n" % missing
        cases = [
            ([missing, made], "TIFFOpen: %s: No such file or directory; %s, named as the output, "
                              "is a TIFF: the input is named first.\n" % (missing, made)),
            ([missing, notes], plain),
            ([missing, self.path("nor this.tif")], plain),
        ]
        for args, message in cases:
            with self.subTest(args):
                r = subprocess.run([TOOL, *args], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (255, message))
        with open(made, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(missing))
        # A run of many files names its outputs itself: no hint there.
        os.makedirs(self.path("rgb"))
        palette(self.path("rgb/out.tif"), [SIXTEEN])
        r = subprocess.run([TOOL, "-q", "-d", self.path("rgb"), "--", missing],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (255, plain))

    def test_the_8_bit_colormap_warning_names_its_file_once_in_a_run_of_many(self):
        files = {"first page.tif": [EIGHT, EIGHT, SIXTEEN],
                 "third page.tif": [SIXTEEN, SIXTEEN, EIGHT, EIGHT],
                 "one page.tif": [EIGHT], "none.tif": [SIXTEEN, SIXTEEN]}
        for name, tables in files.items():
            palette(self.path(name), tables)
        os.makedirs(self.path("rgb"))
        names = [self.path(name) for name in files]
        r = subprocess.run([TOOL, "-a", "-d", self.path("rgb"), "--", *names],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        warnings = sorted(line + "\n" for line in r.stderr.splitlines() if "Warning" in line)
        self.assertEqual(warnings, sorted([self.path("first page.tif") + ": " + EIGHTBIT,
                                           self.path("third page.tif") + ", page 3: " + EIGHTBIT,
                                           self.path("one page.tif") + ": " + EIGHTBIT]))
        quiet = subprocess.run([TOOL, "-q", "-a", "-d", self.path("rgb"), "--", *names],
                               capture_output=True, text=True)
        self.assertEqual((quiet.returncode, quiet.stderr), (0, ""))
        # A run of one file keeps the bare line, for each page that has it.
        for name, count in (("one page.tif", 1), ("third page.tif", 2), ("none.tif", 0)):
            with self.subTest(name):
                r = subprocess.run([TOOL, "-a", self.path(name), self.path("out.tif")],
                                   capture_output=True)
                self.assertEqual((r.returncode, r.stderr), (0, EIGHTBIT.encode() * count))
        self.assertEqual(len(EIGHTBIT), 34)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
