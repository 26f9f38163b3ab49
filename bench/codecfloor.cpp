// The codec floor: writes RGB pixels already expanded in memory through
// libtiff, a whole strip at a time, with the given settings, and prints
// the median seconds of the writes alone.
//   codecfloor in.tif out.tif COMPRESSION PREDICTOR ROWSPERSTRIP PLANAR
// COMPRESSION is a libtiff code; ROWSPERSTRIP -1 is the library's
// default; PLANAR 1 contiguous or 2 separate. A seventh word, "rows",
// writes contiguous data a row at a time instead, for comparison.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool byrows = false;

bool writeonce(const char *path, const std::vector<uint8_t> &planes, uint32_t w, uint32_t h,
               int compression, int predictor, int rps, int planar) {
    TIFF *out = TIFFOpen(path, "w");
    if (!out)
        return false;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_JPEG) {
        TIFFSetField(out, TIFFTAG_JPEGQUALITY, 75);
        TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    } else if (predictor) {
        TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
    }
    const bool ycbcr = compression == COMPRESSION_JPEG && planar == 1;
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, planar);
    const uint32_t rows = TIFFDefaultStripSize(out, static_cast<uint32_t>(rps));
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
    const size_t rowbytes = size_t{w} * (planar == 1 ? 3 : 1);
    const int nplanes = planar == 1 ? 1 : 3;
    bool ok = true;
    for (uint32_t y = 0; byrows && y < h && ok; y++)
        ok = TIFFWriteScanline(out, const_cast<uint8_t *>(planes.data() + y * rowbytes), y, 0) >= 0;
    for (int p = 0; !byrows && p < nplanes && ok; p++)
        for (uint32_t y = 0; y < h && ok; y += rows) {
            const uint32_t n = std::min(rows, h - y);
            const uint8_t *data = planes.data() + (static_cast<size_t>(p) * h + y) * rowbytes;
            ok = TIFFWriteEncodedStrip(out, TIFFComputeStrip(out, y, p),
                                       const_cast<uint8_t *>(data),
                                       static_cast<tmsize_t>(n * rowbytes)) >= 0;
        }
    TIFFClose(out);
    return ok;
}

}  // namespace

int main(int argc, char *argv[]) {
    byrows = argc == 8 && std::string(argv[7]) == "rows";
    if (argc != 7 && !byrows) {
        std::fprintf(stderr, "usage: codecfloor in.tif out.tif compression predictor rps planar\n");
        return 2;
    }
    const int compression = std::atoi(argv[3]), predictor = std::atoi(argv[4]);
    const int rps = std::atoi(argv[5]), planar = std::atoi(argv[6]);
    TIFF *in = TIFFOpen(argv[1], "r");
    if (!in)
        return 1;
    uint32_t w = 0, h = 0;
    uint16_t *r, *g, *b;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &h);
    if (!TIFFGetField(in, TIFFTAG_COLORMAP, &r, &g, &b))
        return 1;
    // Expanded before any timing: planes one after another, or interleaved.
    std::vector<uint8_t> planes(size_t{w} * h * 3);
    std::vector<uint8_t> row(TIFFScanlineSize(in));
    const uint16_t *maps[3] = {r, g, b};
    for (uint32_t y = 0; y < h; y++) {
        if (TIFFReadScanline(in, row.data(), y, 0) < 0)
            return 1;
        for (uint32_t x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                const uint8_t v = static_cast<uint8_t>(maps[c][row[x]] / 257);
                if (planar == 1)
                    planes[(size_t{y} * w + x) * 3 + c] = v;
                else
                    planes[(static_cast<size_t>(c) * h + y) * w + x] = v;
            }
    }
    TIFFClose(in);
    std::vector<double> times;
    for (int rep = 0; rep < 3; rep++) {
        const auto start = std::chrono::steady_clock::now();
        if (!writeonce(argv[2], planes, w, h, compression, predictor, rps, planar))
            return 1;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%.6f\n", times[1]);
    return 0;
}
