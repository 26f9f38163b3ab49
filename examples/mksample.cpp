// Writes examples/sample.tif: a 320 x 200 palette image with a 16-bit
// colormap, the form TIFF prescribes. Run from the build tree:
//   ./mksample ../examples/sample.tif
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <vector>

// Builds a 256-colour height ramp, then computes an island's height at each pixel and stores it as
// an index into that ramp, so low ground takes the first colours and peaks the last. Fields go in
// before the first row, and the first failed write ends the loop and becomes the exit status.
int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mksample output.tif\n");
        return 2;
    }
    const uint32_t width = 320, length = 200;
    std::vector<uint16_t> red(256), green(256), blue(256);
    for (int i = 0; i < 256; i++) {  // deep water to sand to green to snow
        const double t = i / 255.0;
        red[i] = static_cast<uint16_t>(65535 * std::pow(t, 1.5));
        // The angle stops at 0.9 of a half turn, so the sine never goes negative: green peaks near
        // index 142 and falls to about 0.31 of full at 255.
        green[i] = static_cast<uint16_t>(65535 * std::sin(t * 3.14159 * 0.9));
        blue[i] = static_cast<uint16_t>(65535 * (1 - t * 0.8));
    }
    TIFF *tif = TIFFOpen(argv[1], "w");
    if (!tif)
        return 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "quorbel sample: a made-up island");
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 72.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(width);
    int status = 0;
    for (uint32_t y = 0; y < length && status == 0; y++) {
        for (uint32_t x = 0; x < width; x++) {
            // Scaled so that the distance from the centre is 1 on an ellipse 120 pixels wide and
            // 80 high on each side; before the ripple, h is 1 at the centre and negative outside.
            const double dx = (x - 160.0) / 120.0, dy = (y - 100.0) / 80.0;
            const double h = 1 - std::sqrt(dx * dx + dy * dy) + 0.15 * std::sin(x * 0.07) *
                             std::cos(y * 0.09);
            // Clamped before the cast, since a double out of a byte's range has no defined
            // conversion: the centre comes to about 309 and the top left corner to about -122.
            row[x] = static_cast<uint8_t>(std::fmax(0, std::fmin(255, 60 + h * 220)));
        }
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
            status = 1;
    }
    TIFFClose(tif);
    return status;
}
