// Writes the benchmark's palette images, uncompressed with a 16-bit
// colormap: mkimages KIND WIDTH LENGTH OUT.tif, KIND "photo" (noisy,
// photo-like) or "map" (large flat regions).
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char *argv[]) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: mkimages photo|map width length out.tif\n");
        return 2;
    }
    const bool photo = std::strcmp(argv[1], "photo") == 0;
    const uint32_t width = std::strtoul(argv[2], nullptr, 10);
    const uint32_t length = std::strtoul(argv[3], nullptr, 10);
    std::vector<uint16_t> red(256), green(256), blue(256);
    for (int i = 0; i < 256; i++) {
        red[i] = static_cast<uint16_t>(i * 257);
        green[i] = static_cast<uint16_t>(((i * 7) % 256) * 257);
        blue[i] = static_cast<uint16_t>((255 - i) * 257);
    }
    TIFF *tif = TIFFOpen(argv[4], "w");
    if (!tif)
        return 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    std::vector<uint8_t> row(width);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < length; y++) {
        for (uint32_t x = 0; x < width; x++) {
            seed = seed * 1103515245 + 12345;
            if (photo) {
                const double v = 128 + 90 * std::sin(x * 0.003 + y * 0.002) *
                                           std::cos(y * 0.0013 - x * 0.0007);
                row[x] = static_cast<uint8_t>(v + ((seed >> 16) % 24) - 12);
            } else {
                row[x] = static_cast<uint8_t>(((x / 397) * 31 + (y / 283) * 17 +
                                               (((x + y) / 1201) % 3) * 5) % 12 * 21);
            }
        }
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
            return 1;
    }
    TIFFClose(tif);
    return 0;
}
