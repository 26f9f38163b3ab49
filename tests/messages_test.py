"""Messages while the progress line is shown: a library message printed in
the middle of a long run, on a pseudo-terminal, comes out on a line of its
own after the progress line is cleared; with the progress line taken out,
the terminal received exactly the bytes that standard error gets when it is
a file. From several threads, every line comes out whole.

usage: messages_test.py path/to/quorbel"""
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

DRAWN = re.compile(r"\rquorbel: +\d+%, \d+ rows/s, \d+ s left *")
CLEARED = re.compile(r"\r +\r")
# The library's messages are given the input's name first.
WARNING = ": TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n"
# The decoder's own reason follows when it reads by rows, not by strips.
DECODING = re.compile(r".*: ZIPDecode: Decoding error at scanline \d+(, unknown compression method)?\.\n")
UNREADABLE = ": The image could not be read to its end.\n"


def on_terminal(args):
    """Standard error on a raw pseudo-terminal: the status and its bytes."""
    return terminal.on_terminal(TOOL, args, raw=True)


def in_a_file(args):
    r = subprocess.run([TOOL, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return r.returncode, r.stderr.decode()


def without_progress(text):
    return CLEARED.sub("", DRAWN.sub("", text))


class Messages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        rng = numpy.random.default_rng(5)
        data = rng.integers(0, 256, size=(2000, 4000), dtype=numpy.uint8)
        colormap = numpy.arange(3 * 256, dtype=numpy.uint16).reshape(3, 256) * 85
        clean = os.path.join(cls.dir.name, "clean.tif")
        # An unknown field, which the library warns of on opening.
        tifffile.imwrite(clean, data, photometric="palette", colormap=colormap,
                         compression="zlib", rowsperstrip=64, metadata=None,
                         extratags=[(65000, "s", 0, "private", True)])
        with tifffile.TiffFile(clean) as t:
            offsets = t.pages[0].dataoffsets
        with open(clean, "rb") as f:
            whole = f.read()
        cls.late = cls.corrupt(whole, offsets, [25], "late.tif")  # row 1600 of 2000
        cls.several = cls.corrupt(whole, offsets, [10, 17, 25], "several.tif")
        cls.dst = os.path.join(cls.dir.name, "out.tif")
        # A run slow enough to show the line before it reaches row 1600.
        cls.slow = ["-j", "1", "-c", "lzma:2", "-r", "1"]

    @classmethod
    def corrupt(cls, whole, offsets, strips, name):
        """The file with the Deflate header of each strip in `strips` broken."""
        broken = bytearray(whole)
        for s in strips:
            broken[offsets[s]:offsets[s] + 2] = b"\0\0"
        path = os.path.join(cls.dir.name, name)
        with open(path, "wb") as f:
            f.write(broken)
        return path

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_a_library_message_during_the_progress_line_gets_a_line_of_its_own(self):
        args = self.slow + [self.late, self.dst]
        status, text = on_terminal(args)
        self.assertEqual(status, 255, text)
        message = text.find(self.late + ": ZIPDecode: ")
        self.assertGreater(message, 0, repr(text))
        before = text[:message]
        self.assertIn("quorbel: ", before, "no progress line before the message")
        self.assertRegex(before, r"\r +\r$", "the progress line was not cleared first")
        filestatus, filetext = in_a_file(args)
        self.assertEqual(filestatus, 255)
        lines = filetext.splitlines(keepends=True)
        self.assertEqual(len(lines), 3, repr(filetext))
        self.assertEqual(lines[0], self.late + WARNING)
        self.assertTrue(lines[1].startswith(self.late + ": ZIPDecode: "), lines[1])
        self.assertRegex(lines[1], DECODING)
        self.assertIn("scanline 1600", lines[1])
        self.assertEqual(lines[2], self.late + UNREADABLE)
        self.assertEqual(without_progress(text), filetext)
        self.assertFalse(os.path.exists(self.dst))

    def test_messages_from_several_threads_come_out_whole(self):
        args = ["-j", "4", "-c", "lzma:2", "-r", "1", self.several, self.dst]
        for status, text in (on_terminal(args), in_a_file(args)):
            self.assertEqual(status, 255, text)
            lines = without_progress(text).splitlines(keepends=True)
            self.assertGreaterEqual(len(lines), 2, repr(text))
            self.assertEqual(lines[-1], self.several + UNREADABLE)
            for line in lines[:-1]:
                self.assertTrue(line == self.several + WARNING or DECODING.fullmatch(line), repr(line))
            self.assertTrue(any(DECODING.fullmatch(line) for line in lines), repr(text))
        self.assertFalse(os.path.exists(self.dst))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
