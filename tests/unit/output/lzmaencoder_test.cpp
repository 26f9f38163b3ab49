// The LZMA encoder, apart from the runs: a strip is a stream liblzma's own
// decoder takes back whole, and with the predictor, libtiff's reader
// undoes the differencing into the samples that went in.
#include <gtest/gtest.h>
#include <lzma.h>
#include <tiffio.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "lzmaencoder.h"

namespace {

std::vector<uint8_t> noise(size_t size, unsigned seed, int levels = 256) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(random() % levels);
    return bytes;
}

std::vector<uint8_t> decoded(const std::vector<uint8_t> &stream, size_t size) {
    std::vector<uint8_t> out(size + 1);
    uint64_t memlimit = UINT64_MAX;
    size_t in = 0, made = 0;
    const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in,
                                                 stream.size(), out.data(), &made, out.size());
    EXPECT_EQ(r, LZMA_OK);
    EXPECT_EQ(in, stream.size());  // one stream, nothing after it
    out.resize(made);
    return out;
}

// Strips of every kind of content and size, one encoder for all of them as
// a worker keeps it: each comes back whole, the empty one included.
TEST(lzmaencoder, eachstripdecodeswholewithliblzma) {
    quorbel::lzmaencoder encoder(size_t{192} << 10);
    std::vector<std::vector<uint8_t>> strips = {
        noise(size_t{192} << 10, 1), noise(1, 2),
        noise(100000, 3, 4),         std::vector<uint8_t>(size_t{192} << 10, 7),
        noise(size_t{192} << 10, 5), {}};
    for (const std::vector<uint8_t> &strip : strips) {
        std::vector<uint8_t> out = {1, 2, 3};  // replaced, not appended to
        ASSERT_TRUE(encoder.encode(strip.data(), strip.size(), out)) << strip.size();
        EXPECT_EQ(decoded(out, strip.size()), strip) << strip.size();
    }
}

class lzmafile : public harness::scratch {};

// TIFF's predictor 2 as libtiff's reader undoes it: strips differenced and
// encoded here, written raw, read back through the library's LZMA codec.
TEST_F(lzmafile, differencedstripsreadbackthroughlibtiff) {
    const std::string name = path("strips.tif");
    struct layout {
        uint32_t width, rows, strips;
        uint16_t samples;  // 3 for RGBRGB..., 1 for a plane
    };
    for (const layout l : {layout{97, 13, 3, 3}, layout{1, 8, 2, 3}, layout{130, 7, 2, 1}}) {
        SCOPED_TRACE(std::to_string(l.width) + " x " + std::to_string(l.samples));
        const size_t rowbytes = size_t{l.width} * l.samples;
        const size_t stripbytes = rowbytes * l.rows;
        const std::vector<uint8_t> pixels = noise(stripbytes * l.strips, l.width);
        TIFF *out = TIFFOpen(name.c_str(), "w");
        ASSERT_NE(out, nullptr);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, l.width);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, l.rows * l.strips);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, l.samples);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC,
                     l.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, l.rows);
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZMA);
        TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        quorbel::lzmaencoder encoder(stripbytes);
        for (uint32_t s = 0; s < l.strips; s++) {
            std::vector<uint8_t> strip(pixels.begin() + s * stripbytes,
                                       pixels.begin() + (s + 1) * stripbytes);
            quorbel::differencerows(strip.data(), strip.size(), rowbytes, l.samples);
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(encoder.encode(strip.data(), strip.size(), bytes));
            ASSERT_EQ(TIFFWriteRawStrip(out, s, bytes.data(), static_cast<tmsize_t>(bytes.size())),
                      static_cast<tmsize_t>(bytes.size()));
        }
        ASSERT_EQ(TIFFWriteDirectory(out), 1);
        TIFFClose(out);
        TIFF *in = TIFFOpen(name.c_str(), "r");
        ASSERT_NE(in, nullptr);
        std::vector<uint8_t> back(pixels.size());
        for (uint32_t s = 0; s < l.strips; s++)
            ASSERT_EQ(TIFFReadEncodedStrip(in, s, back.data() + s * stripbytes,
                                           static_cast<tmsize_t>(stripbytes)),
                      static_cast<tmsize_t>(stripbytes));
        TIFFClose(in);
        EXPECT_EQ(back, pixels);
    }
}

// The differencing leaves each row's first pixel and a row too short for
// one step alone, and works row by row: no row takes from the one above.
TEST(differencerows, eachsamplelesstheonestridebeforeitinitsrow) {
    std::vector<uint8_t> rows = {10, 20, 30, 5, 1, 200, 2, 3, 9, 9, 9};
    quorbel::differencerows(rows.data(), rows.size(), 4, 1);
    EXPECT_EQ(rows, (std::vector<uint8_t>{10, 10, 10, 231, 1, 199, 58, 1, 9, 9, 9}));
    std::vector<uint8_t> rgb = {1, 2, 3, 4, 6, 8, 0, 0, 0};
    quorbel::differencerows(rgb.data(), rgb.size(), 9, 3);
    EXPECT_EQ(rgb, (std::vector<uint8_t>{1, 2, 3, 3, 4, 5, 252, 250, 248}));
    std::vector<uint8_t> narrow = {5, 7, 9};
    quorbel::differencerows(narrow.data(), narrow.size(), 3, 3);
    EXPECT_EQ(narrow, (std::vector<uint8_t>{5, 7, 9}));
}

}  // namespace
