"""What the tests of GIS output share: the codecs they run through, the
colours of their palettes, and GDAL's Cloud Optimized GeoTIFF validator."""
import numpy

CODECS = ["none", "packbits", "lzw:2", "zip", "deflate:2", "zstd:2", "lzma:2", "jpeg", "jpeg:90r"]


def colours(count):
    """The palette of `count` entries the test inputs use, as 8-bit RGB."""
    return numpy.array([((i * 37) % 256, (255 - i) % 256, (i * 11 + 5) % 256)
                        for i in range(count)], dtype=numpy.uint8)


def cog_problems(path):
    """Every warning and error of GDAL's validator, fully checked."""
    from osgeo_utils.samples.validate_cloud_optimized_geotiff import validate
    warnings, errors, _ = validate(path, full_check=True)
    return warnings + errors
