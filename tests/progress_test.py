"""The progress line, as a person at a terminal sees it: run under a
pseudo-terminal, a long conversion shows it and clears it, at the end and
on failure, and one line runs over the overviews too, or over the files of
a run of many (-d), counting them and their bytes; with -q, or when
standard error is a file, nothing is shown.

usage: progress_test.py path/to/quorbel"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy
import tifffile

import terminal

TOOL = None


def on_terminal(args, limit=None):
    return terminal.on_terminal(TOOL, args, limit)


def cleared(text):
    """Whether every progress line was covered with blanks at the end."""
    last = text.rfind("quorbel: ")
    tail = text[last:]
    return "\r" in tail and tail[tail.rfind("\r", 0, len(tail) - 1) + 1:].strip() == ""


class Progress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.src = os.path.join(cls.dir.name, "in.tif")
        rng = numpy.random.default_rng(3)
        data = rng.integers(0, 256, size=(9000, 6000), dtype=numpy.uint8)
        colormap = numpy.arange(3 * 256, dtype=numpy.uint16).reshape(3, 256) * 85
        tifffile.imwrite(cls.src, data, photometric="palette", colormap=colormap)
        # A run long enough for the line, on one thread: about two seconds
        # here, where the line waits one.
        cls.slow = ["-j", "1", "-c", "lzw:2", "-r", "1"]
        # Its output's size: a run limited to a little less fails near its
        # end, whatever the machine's speed, so after the line is shown.
        whole = os.path.join(cls.dir.name, "whole.tif")
        subprocess.run([TOOL, "-q", *cls.slow, cls.src, whole], check=True)
        cls.wholesize = os.path.getsize(whole)
        os.unlink(whole)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def dst(self):
        return os.path.join(self.dir.name, "out.tif")

    def test_a_long_run_shows_the_line_and_clears_it(self):
        status, text = on_terminal(self.slow + [self.src, self.dst()])
        self.assertEqual(status, 0, text)
        self.assertIn("quorbel: ", text)
        self.assertRegex(text, r"quorbel: +\d+%, \d+ rows/s, \d+ s left")
        self.assertTrue(cleared(text), repr(text[-200:]))

    def test_one_line_runs_over_the_overviews_and_never_goes_back(self):
        args = ["-j", "1", "-c", "lzw:2", "-t", "64", "-O", "nearest", self.src, self.dst()]
        status, text = on_terminal(args)
        self.assertEqual(status, 0, text)
        shares = [int(share) for share in re.findall(r"quorbel: +(\d+)%", text)]
        self.assertTrue(shares, repr(text[-200:]))
        self.assertEqual(shares, sorted(shares))
        self.assertTrue(cleared(text), repr(text[-200:]))
        # The full-resolution image is three quarters of the pixels: a run
        # that fails early in the first overview never showed more than
        # that and a little.
        with tifffile.TiffFile(self.dst()) as t:
            overview = min(t.pages[1].dataoffsets)
        status, text = on_terminal(args, limit=overview + (2 << 20))
        self.assertEqual(status, 254, text)
        self.assertIn(self.dst() + ": File too large", text)
        shares = [int(share) for share in re.findall(r"quorbel: +(\d+)%", text)]
        self.assertTrue(shares, repr(text[-200:]))
        self.assertLess(max(shares), 85, shares)

    def test_a_failure_clears_the_line_before_its_message(self):
        status, text = on_terminal(self.slow + [self.src, self.dst()],
                                   limit=self.wholesize - (1 << 20))
        self.assertEqual(status, 254, text)
        self.assertIn("quorbel: ", text)
        message = text.rfind(self.dst() + ": File too large")
        self.assertGreater(message, 0, repr(text[-300:]))
        self.assertTrue(cleared(text[:message]), repr(text[-300:]))

    def test_a_run_of_many_files_counts_files_and_bytes_on_one_line(self):
        folder = os.path.join(self.dir.name, "many")
        os.makedirs(os.path.join(folder, "out"), exist_ok=True)
        names = []
        for i in range(4):
            names.append(os.path.join(folder, "scan%d.tif" % i))
            if not os.path.exists(names[-1]):
                os.link(self.src, names[-1])
        mib = 4 * os.path.getsize(self.src) / (1 << 20)
        status, text = on_terminal(self.slow + ["-d", os.path.join(folder, "out")] + names)
        self.assertEqual(status, 0, text)
        counts = re.findall(r"quorbel: (\d) of 4 files, ([\d.]+) of ([\d.]+) MiB", text)
        self.assertTrue(counts, repr(text[-300:]))
        self.assertEqual(counts, sorted(counts))
        self.assertEqual({total for _, _, total in counts}, {"%.1f" % mib})
        self.assertNotIn("rows/s", text)  # no file draws a line of its own
        summary = text.rfind("quorbel: 4 files converted, none failed")
        self.assertGreater(summary, 0, repr(text[-300:]))
        self.assertTrue(cleared(text[:summary]), repr(text[-300:]))

    def test_nothing_with_q_or_when_standard_error_is_a_file(self):
        status, text = on_terminal(["-q"] + self.slow + [self.src, self.dst()])
        self.assertEqual(status, 0)
        self.assertEqual(text, "")
        r = subprocess.run([TOOL] + self.slow + [self.src, self.dst()], capture_output=True)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
