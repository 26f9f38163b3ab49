// Writes the benchmark's palette images with a 16-bit colormap:
// mkimages [--pages N] KIND WIDTH LENGTH OUT.tif [CODEC [strip|tile] [BLOCK]],
// KIND "photo" (noisy, photo-like), "smooth" (the photo's shapes without
// its noise, in a smooth ramp of colours), "map" (large flat regions) or
// "classes" (a classifier's land-cover map: blobs of 40 classes, 5% of
// the pixels another class). CODEC is
// none (the default), lzw or deflate; "strip BLOCK" stores BLOCK rows per
// strip (the library's default height when absent, the whole image when
// 0), "tile BLOCK" stores BLOCK x BLOCK tiles. --pages writes N such
// pages, one directory each.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The class of the blob at (x, y): cells of about 300 pixels with wavy
// edges, each of one of 40 classes.
uint8_t blobclass(uint32_t x, uint32_t y) {
    const auto cx = static_cast<uint32_t>((x + 60 * std::sin(y * 0.011) + 100) / 300);
    const auto cy = static_cast<uint32_t>((y + 60 * std::sin(x * 0.013) + 100) / 260);
    uint32_t h = cx * 73856093u ^ cy * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<uint8_t>(h % 40);
}

struct painter {
    bool photo;
    bool smooth = false;
    bool classes = false;
    uint32_t width;
    uint32_t seed = 12345;

    // One row of indices; rows must be asked for in order.
    void row(uint32_t y, uint8_t *out) {
        for (uint32_t x = 0; x < width; x++) {
            seed = seed * 1103515245 + 12345;
            if (classes) {
                out[x] = blobclass(x, y);
                if ((seed >> 16) % 100 < 5)
                    out[x] = static_cast<uint8_t>((seed >> 8) % 40);
            } else if (photo) {
                const double v = 128 + 90 * std::sin(x * 0.003 + y * 0.002) *
                                           std::cos(y * 0.0013 - x * 0.0007);
                out[x] = static_cast<uint8_t>(smooth ? v : v + ((seed >> 16) % 24) - 12);
            } else {
                out[x] = static_cast<uint8_t>(((x / 397) * 31 + (y / 283) * 17 +
                                               (((x + y) / 1201) % 3) * 5) % 12 * 21);
            }
        }
    }
};

int codecof(const char *name) {
    if (std::strcmp(name, "none") == 0)
        return COMPRESSION_NONE;
    if (std::strcmp(name, "lzw") == 0)
        return COMPRESSION_LZW;
    if (std::strcmp(name, "deflate") == 0)
        return COMPRESSION_ADOBE_DEFLATE;
    // No libtiff code is negative, so main can tell an unknown name by its sign.
    return -1;
}

// The library gathers the rows into strips itself, by the ROWSPERSTRIP that writepage has set
// beforehand.
bool writestrips(TIFF *tif, painter &paint, uint32_t length) {
    std::vector<uint8_t> row(paint.width);
    for (uint32_t y = 0; y < length; y++) {
        paint.row(y, row.data());
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
            return false;
    }
    return true;
}

bool writetiles(TIFF *tif, painter &paint, uint32_t length, uint32_t side) {
    // Rounded up so that a partial last column gets a tile: width 1000 with side 256 gives 4, the
    // last holding 232 columns.
    const uint32_t across = (paint.width + side - 1) / side;
    // The painter works in full-width rows, so a whole row of tiles is painted here before it is
    // cut up.
    std::vector<uint8_t> band(size_t{paint.width} * side);
    std::vector<uint8_t> tile(size_t{side} * side);
    for (uint32_t y0 = 0; y0 < length; y0 += side) {
        const uint32_t rows = std::min(side, length - y0);
        std::fill(band.begin(), band.end(), 0);
        for (uint32_t i = 0; i < rows; i++)
            paint.row(y0 + i, band.data() + size_t{i} * paint.width);
        for (uint32_t t = 0; t < across; t++) {
            // Tiles are stored at full size even at the right and bottom edges; clearing keeps the
            // previous tile's pixels out of the padding.
            std::fill(tile.begin(), tile.end(), 0);
            const uint32_t x0 = t * side, cols = std::min(side, paint.width - x0);
            for (uint32_t i = 0; i < rows; i++)
                std::memcpy(tile.data() + size_t{i} * side,
                            band.data() + size_t{i} * paint.width + x0, cols);
            if (TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0) < 0)
                return false;
        }
    }
    return true;
}

struct pageform {
    bool photo, smooth, classes;
    uint32_t width, length;
    int codec;
    // Whether a block size was given at all, which keeps an explicit 0, one strip for the image,
    // apart from the library's default.
    bool tiled, block;
    uint32_t blocksize;
};

bool writepage(TIFF *tif, const pageform &f) {
    std::vector<uint16_t> red(256), green(256), blue(256);
    for (int i = 0; i < 256; i++) {
        red[i] = static_cast<uint16_t>(i * 257);
        green[i] = static_cast<uint16_t>((f.smooth ? 64 + i / 2 : (i * 7) % 256) * 257);
        blue[i] = static_cast<uint16_t>((255 - i) * 257);
    }
    painter paint;
    paint.photo = f.photo;
    paint.classes = f.classes;
    paint.smooth = f.smooth;
    paint.width = f.width;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, f.codec);
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    if (f.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, f.blocksize);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, f.blocksize);
        return writetiles(tif, paint, f.length, f.blocksize);
    }
    const uint32_t rows = !f.block ? TIFFDefaultStripSize(tif, 0)
                          : f.blocksize == 0 ? std::max<uint32_t>(f.length, 1)
                                             : f.blocksize;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    return writestrips(tif, paint, f.length);
}

}  // namespace

int main(int argc, char *argv[]) {
    unsigned long pages = 1;
    if (argc > 2 && std::strcmp(argv[1], "--pages") == 0) {
        pages = std::strtoul(argv[2], nullptr, 10);
        argv += 2;
        argc -= 2;
    }
    if (argc < 5 || argc > 8 || pages == 0) {
        std::fprintf(stderr, "usage: mkimages [--pages N] photo|smooth|map|classes width length "
                             "out.tif [none|lzw|deflate [strip|tile] [block]]\n");
        return 2;
    }
    pageform f;
    f.smooth = std::strcmp(argv[1], "smooth") == 0;
    f.classes = std::strcmp(argv[1], "classes") == 0;
    f.photo = f.smooth || std::strcmp(argv[1], "photo") == 0;
    f.width = std::strtoul(argv[2], nullptr, 10);
    f.length = std::strtoul(argv[3], nullptr, 10);
    f.codec = argc > 5 ? codecof(argv[5]) : COMPRESSION_NONE;
    f.tiled = argc > 6 && std::strcmp(argv[6], "tile") == 0;
    f.block = argc > 7;
    f.blocksize = f.block ? std::strtoul(argv[7], nullptr, 10) : 0;
    if (f.codec < 0 || (f.tiled && (f.blocksize == 0 || f.blocksize % 16 != 0))) {
        std::fprintf(stderr, "mkimages: bad codec or tile size\n");
        return 2;
    }
    TIFF *tif = TIFFOpen(argv[4], "w");
    if (!tif)
        return 1;
    bool written = true;
    for (unsigned long p = 0; written && p < pages; p++)
        written = writepage(tif, f) && (p + 1 == pages || TIFFWriteDirectory(tif));
    TIFFClose(tif);
    return written ? 0 : 1;
}
