"""What the manual page and the README promise, where a run can show it:
the Pillow colormap rule, the README's recipes for converting many files at
once, which the manual page repeats, and --help and the README's table of
options naming the manual page's options.

usage: documents_test.py path/to/quorbel path/to/README.md"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy
import tifffile
from osgeo import gdal
from PIL import Image

gdal.UseExceptions()
TOOL = README = None


class Documents(unittest.TestCase):
    def test_a_pillow_palette_comes_out_one_level_lower_like_gdal(self):
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
            img = Image.new("P", (16, 16))
            palette = [(i, (i * 7) % 256, 255 - i) for i in range(256)]
            img.putpalette([c for rgb in palette for c in rgb])
            img.putdata(list(range(256)))
            img.save(src)
            # Pillow stores each value v as v * 256.
            with tifffile.TiffFile(src) as t:
                stored = t.pages[0].colormap
            self.assertEqual(int(stored[0][255]), 255 * 256)
            for options in ([], ["-C", "16"]):
                r = subprocess.run([TOOL, *options, src, dst], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = tifffile.imread(dst).reshape(256, 3).astype(int)
                want = numpy.maximum(numpy.array(palette) - 1, 0)
                self.assertTrue(numpy.array_equal(got, want), options)
            ds = gdal.Open(src)  # the band lives only as long as its dataset
            table = ds.GetRasterBand(1).GetRasterColorTable()
            gdal_rgb = numpy.array([table.GetColorEntry(i)[:3] for i in range(256)])
            self.assertTrue(numpy.array_equal(gdal_rgb, want))

    def test_the_readmes_recipes_for_many_files_go_past_a_bad_file_and_odd_names(self):
        self.assertIsNotNone(shutil.which("parallel"),
                             "GNU parallel is missing: scripts/install-deps installs it")
        bad = "0 an RGB photo.tif"  # first in the C locale's order
        odd = ["it's a map.tif", '"quoted" name.tif', "-starts with a dash.tif",
               "two\nlines.tif", "eight-bit map.tif"]
        good = odd + ["plain%02d.tif" % i for i in range(3 * os.cpu_count())]
        sample = os.path.join(os.path.dirname(README), "examples", "sample.tif")
        for marker in ("many files", "many files with parallel"):
            with self.subTest(marker), tempfile.TemporaryDirectory() as d:
                for name in good:
                    shutil.copy(sample, os.path.join(d, name))
                # A colormap of 8-bit values, which warns without -q.
                tifffile.imwrite(os.path.join(d, "eight-bit map.tif"),
                                 numpy.arange(64, dtype=numpy.uint8).reshape(8, 8),
                                 photometric="palette",
                                 colormap=numpy.tile(numpy.arange(256, dtype=numpy.uint16), (3, 1)))
                tifffile.imwrite(os.path.join(d, bad), numpy.zeros((4, 4, 3), numpy.uint8),
                                 photometric="rgb")
                r = self.run_recipe(marker, d)
                converted = sorted(os.listdir(os.path.join(d, "rgb")))
                self.assertEqual(converted, sorted(good), r.stderr)
                for name in good:
                    ds = gdal.Open(os.path.join(d, "rgb", name))
                    size = (8, 8) if name == "eight-bit map.tif" else (320, 200)
                    self.assertEqual((ds.RasterXSize, ds.RasterYSize, ds.RasterCount), (*size, 3))
                refused = bad + ": Expecting a palette image."
                if marker == "many files":
                    self.assertEqual(r.returncode, 123, r.stderr)
                    self.assertEqual(sorted(r.stderr.splitlines()),
                                     [refused, bad + ": not converted, status 255"])
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(refused + "\n", r.stderr)
                    self.assertNotIn("Warning", r.stderr)
                    with open(os.path.join(d, "quorbel.log")) as log:
                        rows = [line.split("\t") for line in log.read().splitlines()[1:]]
                    failed = [row[8] for row in rows if len(row) > 8 and row[6] != "0"]
                    self.assertEqual(len(failed), 1, rows)
                    self.assertIn(bad, failed[0].replace("'", ""))

    def test_the_readmes_recipes_for_scans_convert_every_page_of_every_file(self):
        rng = numpy.random.default_rng(3)
        colormap = numpy.tile(numpy.arange(256, dtype=numpy.uint16) * 257, (3, 1))
        # The name, and its pages.
        flat = {"one page.tif": 1, "scan 2.tif": 3, "it's four.tif": 4}
        tree = {"upper.TIF": 2, "long.tiff": 3, "mixed.Tiff": 1,
                os.path.join("box 1", "folder", "deep.TIF"): 3,
                os.path.join("box 1", "plain.tif"): 2}
        for marker, files in (("folders of scans", flat), ("a tree of scans", tree)):
            with self.subTest(marker), tempfile.TemporaryDirectory() as d:
                for name, pages in files.items():
                    path = os.path.join(d, name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with tifffile.TiffWriter(path) as w:
                        for _ in range(pages):
                            w.write(rng.integers(0, 256, (12, 10), dtype=numpy.uint8),
                                    photometric="palette", colormap=colormap, metadata=None)
                # Not picked: another kind of name.
                with open(os.path.join(d, "notes.txt"), "w") as f:
                    f.write("not a scan\n")
                r = self.run_recipe(marker, d)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                for name, pages in files.items():
                    with tifffile.TiffFile(os.path.join(d, "rgb", name)) as t:
                        self.assertEqual(len(t.pages), pages, name)
                        for page in t.pages:
                            self.assertEqual(page.shape, (12, 10, 3), name)
                made = [os.path.relpath(os.path.join(root, f), os.path.join(d, "rgb"))
                        for root, _, names in os.walk(os.path.join(d, "rgb")) for f in names]
                self.assertEqual(sorted(made), sorted(files))

    def test_the_manual_pages_recipes_are_the_readmes(self):
        page = os.path.join(os.path.dirname(README), "man", "quorbel.1")
        env = dict(os.environ, MANWIDTH="300", LC_ALL="C")
        rendered = subprocess.run(["sh", "-c", 'man -l "$1" | col -bx', "sh", page], env=env,
                                  capture_output=True, text=True, check=True).stdout
        lines = [" ".join(line.split()) for line in rendered.splitlines()]
        for marker in ("many files", "many files with parallel", "folders of scans",
                       "a tree of scans"):
            want = [" ".join(line.split()) for line in self.recipe(marker).splitlines()]
            self.assertTrue(any(lines[i:i + len(want)] == want for i in range(len(lines))),
                            "the manual page lacks the README's recipe: %s" % "\n".join(want))

    def test_the_help_names_the_options_of_the_manual_page_and_no_other(self):
        # The manual page is the reference: --help, its short form, names the
        # same options with the same fixed values, so that the two cannot drift.
        page = os.path.join(os.path.dirname(README), "man", "quorbel.1")
        named = manual_options(page)
        self.assertTrue({"-a", "-p separate", "-c lzw", "-t", "--version"} <= named, named)
        self.assertEqual(help_options(), named)

    def test_the_readmes_table_names_no_option_the_manual_page_lacks(self):
        # The README's table is a newcomer's summary: it may leave an option
        # to the manual page, but names none that the manual page does not.
        page = os.path.join(os.path.dirname(README), "man", "quorbel.1")
        listed = readme_options()
        self.assertTrue({"-a", "-c jpeg", "--cog", "-C -1", "-M"} <= listed, listed)
        self.assertEqual(listed - manual_options(page), set())

    def recipe(self, marker):
        with open(README) as f:
            text = f.read()
        found = re.search(r"<!-- %s -->\s*```sh\n(.*?)```" % re.escape(marker), text, re.S)
        self.assertIsNotNone(found, "no example marked <!-- %s --> in the README" % marker)
        return found.group(1)

    def run_recipe(self, marker, folder):
        env = dict(os.environ, LC_ALL="C",
                   PATH=os.path.dirname(TOOL) + os.pathsep + os.environ["PATH"])
        return subprocess.run(["bash", "-euo", "pipefail", "-c", self.recipe(marker)],
                              cwd=folder, env=env, capture_output=True, text=True)



def option_keys(tag, literal):
    """The options a tag names: each form's option and the fixed value that
    follows it ("-p contig", "-c lzw"), without placeholders; `literal` says
    which characters of the tag are the option's own words."""
    keys = set()
    for form in re.finditer(r"--?[A-Za-z]+(?: [^ ,]+)?", tag):
        words = form.group(0).split(" ")
        value = words[1] if len(words) > 1 else ""
        start = form.start() + len(words[0]) + 1
        length = len(re.match(r"[^\[:]*", value).group(0))
        if value and literal(start, length):
            keys.add(words[0] + " " + value[:length])
        else:
            keys.add(words[0])
    return keys


def manual_options(page):
    """The options the manual page's OPTIONS section names in its tags, with
    bold words as the option's own and italic ones as placeholders."""
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-P-c", "-rLL=200n", page],
                              env=dict(os.environ, LC_ALL="C.UTF-8"), capture_output=True,
                              text=True, check=True).stdout
    section = re.search(r"\nO\x08OP\x08PT\x08TI\x08IO\x08ON\x08NS\x08S\n(.*?)\n(?=\S)", rendered, re.S)
    assert section, "the manual page has no OPTIONS section"
    keys = set()
    for line in section.group(1).splitlines():
        if not re.match(r" {7}-\x08-", line):
            continue
        text, bold = "", []
        for found in re.finditer(r"(.)\x08(.)|(.)", line[7:]):
            if found.group(3) is not None:
                text, bold = text + found.group(3), bold + [found.group(3) == " "]
            else:
                text, bold = text + found.group(2), bold + [found.group(1) == found.group(2)]
        tag = text.split("  ", 1)[0]  # a short tag has its text on the same line
        keys |= option_keys(tag, lambda start, length: all(bold[start:start + length]))
    return keys


def help_options():
    """The options --help lists in its options block: the first column."""
    out = subprocess.run([TOOL, "--help"], capture_output=True, text=True, check=True).stdout
    block = re.search(r"\noptions:\n(.*?)\n\n", out, re.S)
    assert block, "--help has no options block"
    keys = set()
    for line in block.group(1).splitlines():
        if line.startswith("  -"):
            tag = line[2:17].rstrip()  # placeholders are capitals: N, WxH, MiB, Q
            keys |= option_keys(tag, lambda start, length:
                                not re.search(r"[A-Z]", tag[start:start + length]))
    return keys

def readme_options():
    """The options the first column of the README's table under "Options"
    names, each form in backquotes; placeholders are capitals, as in --help."""
    with open(README) as f:
        section = re.search(r"\n## Options\n(.*?)\n## ", f.read(), re.S)
    assert section, "the README has no Options section"
    keys = set()
    for row in re.findall(r"^\| (.*?) \|", section.group(1), re.M):
        for tag in re.findall(r"`([^`]+)`", row):
            keys |= option_keys(tag, lambda start, length:
                                not re.search(r"[A-Z]", tag[start:start + length]))
    return keys


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    README = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
