"""What the manual page and the README promise, where a run can show it:
the Pillow colormap rule, and the README's example of converting many
files at once.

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

    def test_the_readmes_example_for_many_files_runs(self):
        text = open(README).read()
        example = re.search(r"<!-- many files -->\s*```sh\n(.*?)```", text, re.S)
        self.assertIsNotNone(example, "no example marked <!-- many files --> in the README")
        with tempfile.TemporaryDirectory() as d:
            sample = os.path.join(os.path.dirname(README), "examples", "sample.tif")
            for name in ("a.tif", "b.tif", "c.tif"):
                shutil.copy(sample, os.path.join(d, name))
            env = dict(os.environ, PATH=os.path.dirname(TOOL) + os.pathsep + os.environ["PATH"])
            r = subprocess.run(["bash", "-euo", "pipefail", "-c", example.group(1)], cwd=d,
                               env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in ("a.tif", "b.tif", "c.tif"):
                ds = gdal.Open(os.path.join(d, "rgb", name))
                self.assertEqual((ds.RasterXSize, ds.RasterYSize, ds.RasterCount), (320, 200, 3))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    README = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
