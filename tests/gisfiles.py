"""What the tests of GIS output share: the codecs they run through, the
colours of their palettes, GDAL's Cloud Optimized GeoTIFF validator and the
usage text printed on misuse, and a test case with a folder of its own."""
import os
import tempfile
import unittest

import numpy

CODECS = ["none", "packbits", "lzw:2", "zip", "deflate:2", "zstd:2", "lzma:2", "jpeg", "jpeg:90r"]

# The usage text printed on misuse, byte for byte, as tests/usage.txt pins
# it for every test of misuse.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "usage.txt"), "rb") as f:
    USAGE = f.read()


def colours(count):
    """The palette of `count` entries the test inputs use, as 8-bit RGB."""
    return numpy.array([((i * 37) % 256, (255 - i) % 256, (i * 11 + 5) % 256)
                        for i in range(count)], dtype=numpy.uint8)


def cog_problems(path):
    """Every warning and error of GDAL's validator, fully checked."""
    from osgeo_utils.samples.validate_cloud_optimized_geotiff import validate
    warnings, errors, _ = validate(path, full_check=True)
    return warnings + errors


# GDAL's structural metadata block as its COG driver writes it right after
# the header, byte for byte (the lone space included), without and with
# mask images; the first directory follows on the next even offset.
STRUCTURAL_BLOCK = (b"GDAL_STRUCTURAL_METADATA_SIZE=000140 bytes\n"
                    b"LAYOUT=IFDS_BEFORE_DATA\nBLOCK_ORDER=ROW_MAJOR\n"
                    b"BLOCK_LEADER=SIZE_AS_UINT4\nBLOCK_TRAILER=LAST_4_BYTES_REPEATED\n"
                    b"KNOWN_INCOMPATIBLE_EDITION=NO\n ")
STRUCTURAL_BLOCK_MASKED = (STRUCTURAL_BLOCK.replace(b"000140", b"000174") +
                           b"MASK_INTERLEAVED_WITH_IMAGERY=YES\n")


def frame_problems(path):
    """What breaks, read with tifffile, the layout the structural block
    promises: the block itself; every tile after a leader holding its byte
    count (4 bytes little-endian) and before a trailer repeating its last 4
    bytes, the tiles back to back up to the end of the file; and each mask
    tile right after the tile of the same number of the image of its size."""
    import struct
    import tifffile
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    with tifffile.TiffFile(path) as t:
        pages = list(t.pages)
        header = 16 if t.is_bigtiff else 8
        masked = any(p.subfiletype & 4 for p in pages)
        block = STRUCTURAL_BLOCK_MASKED if masked else STRUCTURAL_BLOCK
        first = header + len(block) + (header + len(block)) % 2
        if data[header:header + len(block)] != block or pages[0].offset != first:
            problems.append("no structural block: %r" % data[header:header + 64])
        tiles = []
        for i, p in enumerate(pages):
            for n, (at, count) in enumerate(zip(p.dataoffsets, p.databytecounts)):
                tiles.append((at, count, i, n))
                if struct.unpack("<I", data[at - 4:at])[0] != count:
                    problems.append("page %d tile %d: leader" % (i, n))
                if data[at + count:at + count + 4] != data[at + count - 4:at + count]:
                    problems.append("page %d tile %d: trailer" % (i, n))
        tiles.sort()
        for (at, count, _, _), (nextat, _, i, n) in zip(tiles, tiles[1:]):
            if nextat != at + count + 8:
                problems.append("page %d tile %d: not right after the one before" % (i, n))
        if tiles[-1][0] + tiles[-1][1] + 4 != len(data):
            problems.append("bytes after the last tile")
        for i, mask in enumerate(pages):
            if not mask.subfiletype & 4:
                continue
            size = (mask.imagelength, mask.imagewidth)
            image = [p for p in pages
                     if not p.subfiletype & 4 and (p.imagelength, p.imagewidth) == size][0]
            for n, at in enumerate(mask.dataoffsets):
                if at != image.dataoffsets[n] + image.databytecounts[n] + 8:
                    problems.append("page %d tile %d: not right after its image's" % (i, n))
    return problems


class FolderCase(unittest.TestCase):
    """A test with a folder of its own, removed after it."""
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)
