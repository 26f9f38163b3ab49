"""Decodes a TIFF with tifffile, independently of libtiff, and compares it
with the expected interleaved RGB bytes.

usage: independent.py image.tif expected.raw width length
Exit status 0 when the pixels match, 1 otherwise."""
import sys

import numpy
import tifffile


def main():
    path, raw, width, length = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    expected = numpy.fromfile(raw, dtype=numpy.uint8).reshape(length, width, 3)
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        pixels = page.asarray()
        if page.planarconfig == tifffile.PLANARCONFIG.SEPARATE:
            pixels = numpy.moveaxis(pixels, 0, -1)
    pixels = pixels.reshape(length, width, 3)
    if not numpy.array_equal(pixels, expected):
        bad = numpy.argwhere(pixels != expected)
        print(f"independent decoder: {len(bad)} bytes differ, first at {bad[0].tolist()}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
