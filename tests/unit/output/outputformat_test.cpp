// The worst case of the output's size, against real encodes: noise, which
// no codec can shrink, encoded by libtiff with each codec the tool writes,
// never takes more than worstblock allows for a strip, nor the file more
// than worstfile allows.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "outputformat.h"

namespace {

// Checks the output-size bounds against files that libtiff really writes to a scratch directory.
// One table lists codec settings and another image shapes, and a nested loop writes an image of
// random bytes for the pairs it does not skip. Tags come first, then the strips plane by plane,
// then the directory. Once the file is closed, its size on disk is held against the bound computed
// from the same shape.
class worstcase : public harness::scratch {};

struct codec {
    uint16_t compression;
    // 1 stands for no prediction and leaves the tag unset; 2 is horizontal differencing.
    uint16_t predictor;
    int quality;  // JPEG's, or lossy WebP's
    bool lossless = false;
};

TEST_F(worstcase, neverbelowarealencodeofnoise) {
    const std::vector<codec> codecs = {
        {COMPRESSION_NONE, 1, 0},          {COMPRESSION_PACKBITS, 1, 0},
        {COMPRESSION_LZW, 1, 0},           {COMPRESSION_LZW, 2, 0},
        {COMPRESSION_ADOBE_DEFLATE, 1, 0}, {COMPRESSION_DEFLATE, 2, 0},
        {COMPRESSION_ZSTD, 1, 0},          {COMPRESSION_ZSTD, 2, 0},
        {COMPRESSION_LZMA, 1, 0},          {COMPRESSION_LZMA, 2, 0},
        {COMPRESSION_JPEG, 1, 100},        {COMPRESSION_JPEG, 1, 75},
        {COMPRESSION_WEBP, 1, 100},        {COMPRESSION_WEBP, 1, 75},
        {COMPRESSION_WEBP, 1, 100, true},
    };
    struct layout {
        uint32_t width, length, rows;
        int planes;
    };
    // Rows a multiple of 8, as JPEG needs; the last strip of each is short.
    const std::vector<layout> layouts = {{512, 100, 16, 1}, {333, 37, 16, 3}, {3, 13, 8, 1}};
    // One generator with a fixed seed serves the whole test, so a failure repeats exactly while
    // the pairs still get different bytes.
    std::mt19937 random(27);
    for (const codec &c : codecs)
        for (const layout &l : layouts) {
            if (c.compression == COMPRESSION_WEBP && l.planes != 1)
                continue;  // WebP holds a pixel's samples together
            SCOPED_TRACE("compression " + std::to_string(c.compression) + " predictor " +
                         std::to_string(c.predictor) + ", " + std::to_string(l.width) + " x " +
                         std::to_string(l.length) + " in " + std::to_string(l.planes));
            // The same path is used on each pass; opening with "w" truncates it, so the size read
            // at the end belongs to this pass alone.
            const std::string name = path("noise.tif");
            TIFF *out = TIFFOpen(name.c_str(), "w");
            ASSERT_NE(out, nullptr);
            TIFFSetField(out, TIFFTAG_IMAGEWIDTH, l.width);
            TIFFSetField(out, TIFFTAG_IMAGELENGTH, l.length);
            TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
            // Under RGB, libtiff's JPEG codec does not subsample colour, so strips of 8 rows are
            // enough; YCbCr halved vertically would need multiples of 16.
            TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(out, TIFFTAG_PLANARCONFIG,
                         l.planes == 1 ? PLANARCONFIG_CONTIG : PLANARCONFIG_SEPARATE);
            TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, l.rows);
            // The codec must be chosen before the tags below: libtiff registers predictor, JPEG
            // quality and the WebP settings only with the codecs that own them, and setting one
            // under another codec fails.
            TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression);
            if (c.predictor != 1)
                TIFFSetField(out, TIFFTAG_PREDICTOR, c.predictor);
            if (c.compression == COMPRESSION_JPEG)
                TIFFSetField(out, TIFFTAG_JPEGQUALITY, c.quality);
            if (c.compression == COMPRESSION_WEBP) {
                TIFFSetField(out, TIFFTAG_WEBP_LEVEL, c.quality);
                TIFFSetField(out, TIFFTAG_WEBP_LOSSLESS, c.lossless ? 1 : 0);
            }
            // Separate planes hold one sample per pixel in a row: 333 bytes for width 333, against
            // 1536 for width 512 with samples together.
            const uint64_t rowbytes = uint64_t{l.width} * (l.planes == 1 ? 3 : 1);
            // Rounds up, so a partial strip counts: 100 rows by 16 give 7 strips.
            const uint32_t strips = (l.length + l.rows - 1) / l.rows;
            for (int plane = 0; plane < l.planes; plane++)
                for (uint32_t s = 0; s < strips; s++) {
                    // The last strip holds only what remains: 100 - 6 * 16 = 4 rows.
                    const uint32_t rows = std::min(l.rows, l.length - s * l.rows);
                    std::vector<uint8_t> pixels(rowbytes * rows);
                    for (uint8_t &b : pixels)
                        b = static_cast<uint8_t>(random());
                    // With separate planes, strips are numbered through one plane before the next:
                    // at 3 strips a plane, plane 2's last is 2 * 3 + 2 = 8.
                    const uint32_t strip = static_cast<uint32_t>(plane) * strips + s;
                    ASSERT_GE(TIFFWriteEncodedStrip(out, strip, pixels.data(),
                                                    static_cast<tmsize_t>(pixels.size())),
                              0);
                }
            ASSERT_EQ(TIFFWriteDirectory(out), 1);
            for (uint32_t strip = 0; strip < strips * static_cast<uint32_t>(l.planes); strip++) {
                const uint32_t s = strip % strips;
                const uint32_t rows = std::min(l.rows, l.length - s * l.rows);
                EXPECT_LE(TIFFGetStrileByteCount(out, strip),
                          quorbel::worstblock(c.compression, rowbytes, rows))
                    << "strip " << strip;
            }
            TIFFClose(out);
            quorbel::outputshape shape;
            shape.width = l.width;
            shape.length = l.length;
            shape.rowsperstrip = l.rows;
            shape.planes = l.planes;
            shape.compression = c.compression;
            // The size on disk takes in the header and directory as well as the strips.
            EXPECT_LE(harness::readfile(name).size(), quorbel::worstfile(shape));
        }
}

}  // namespace
