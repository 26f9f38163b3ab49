// The output's compression, predictor, JPEG settings and photometric.
#include <gtest/gtest.h>

#include <cmath>

#include "compression.h"
#include "fixture.h"
#include "harness.h"

namespace {

// Checks which compression, predictor and photometric the tool writes for given -c, -p and -r
// options. The first test calls quorbel::choosephotometric directly; the others run the tool on a
// generated image and look at what it reports or leaves in out.tif. Lossless output must equal the
// expected RGB byte for byte, while JPEG output has to come close, measured by psnr on the
// gradient that smooth builds. Runs within a test share one out.tif, so each result has to be read
// before the next conversion.
TEST(choosephotometric, ycbcronlyforcontiguousrgbjpeg) {
    struct c {
        uint16_t compression;
        int colormode, planar, photometric;
    };
    // The first row gives 6, and changing any one of its three inputs gives 2: colormode 0, planar
    // 2 or compression 5 is enough on its own.
    for (const c &k : {c{7, 1, 1, 6}, c{7, 0, 1, 2}, c{7, 1, 2, 2}, c{7, 0, 2, 2}, c{5, 1, 1, 2},
                       c{1, 1, 1, 2}, c{0xFFFF, 1, 1, 2}}) {
        quorbel::settings s;
        s.compression = k.compression;
        s.jpegcolormode = k.colormode;
        s.planarconfig = k.planar;
        EXPECT_EQ(quorbel::choosephotometric(s), k.photometric)
            << k.compression << " " << k.colormode << " " << k.planar;
    }
}

class compression : public harness::scratch {};

// A smooth image, for which JPEG at a sane quality stays close.
fixture::image smooth(uint32_t width, uint32_t length) {
    fixture::image img;
    img.width = width;
    img.length = length;
    fixture::colormap m;
    // Multiplying by 257 repeats the byte in both halves of the 16-bit entry, so 200 becomes 51400
    // and comes back as exactly 200 when divided by 257. Red rises, green falls and blue runs from
    // 128 to 255, so the channels stay distinguishable.
    for (int i = 0; i < 256; i++) {
        m.red.push_back(static_cast<uint16_t>(i * 257));
        m.green.push_back(static_cast<uint16_t>((255 - i) * 257));
        m.blue.push_back(static_cast<uint16_t>((128 + i / 2) * 257));
    }
    img.map = m;
    // The sum x + y is at most width + length - 2, so the index stays below 255. For 96x64 the
    // last pixel is 158 * 255 / 160 = 251.
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++)
            img.pixels.push_back(static_cast<uint8_t>((x + y) * 255 / (width + length)));
    return img;
}

// Peak signal-to-noise ratio in decibels, higher meaning closer. The loop runs over a, so b must
// hold at least as many bytes. Two empty buffers give NaN, which fails a greater-than check.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        sum += (a[i] - b[i]) * double(a[i] - b[i]);
    const double mse = sum / a.size();
    // Identical buffers have no error to divide by, so they get a fixed 99, well above the
    // threshold used here.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(compression, losslessmatrixdecodesexactly) {
    const std::vector<std::pair<std::string, uint16_t>> codecs = {
        {"none", 1}, {"packbits", 32773}, {"lzw", 5}, {"lzw:2", 5}, {"zip", 32946}, {"zip:2", 32946}};
    fixture::image img;
    img.width = 123;
    img.length = 45;
    const auto want = fixture::expected(img, fixture::narrow());
    // 36 runs: six codecs, two layouts and three strip choices. With 45 rows, -r 7 ends in a strip
    // of 3 rows, and -r 1 makes every row a strip. One expected buffer serves both layouts,
    // because readrgb returns the pixels in the same order for either.
    for (const auto &[codec, code] : codecs)
        for (const char *layout : {"contig", "separate"})
            for (const std::vector<std::string> &strip :
                 {std::vector<std::string>{}, {"-r", "1"}, {"-r", "7"}}) {
                std::vector<std::string> options = {"-c", codec, "-p", layout};
                options.insert(options.end(), strip.begin(), strip.end());
                SCOPED_TRACE(::testing::PrintToString(options));
                const harness::result r = convertwith(img, options);
                ASSERT_EQ(r.status, 0) << r.err;
                const harness::rgbimage got = harness::readrgb(path("out.tif"));
                ASSERT_TRUE(got.ok);
                EXPECT_EQ(got.compression, code);
                // The predictor follows from the option's last character: "zip:2" expects 2, while
                // "zip" and "packbits" expect 1.
                EXPECT_EQ(got.predictor, codec.back() == '2' ? 2 : 1);
                EXPECT_EQ(got.photometric, PHOTOMETRIC_RGB);
                EXPECT_EQ(got.rgb, want);
                if (code == 1 || code == 32946) {
                    EXPECT_TRUE(harness::independentlymatches(path("out.tif"), want, img.width,
                                                              img.length));
                }
            }
}

TEST_F(compression, jpegkeepsqualityandtherightphotometric) {
    const fixture::image img = smooth(96, 64);
    const auto want = fixture::expected(img, fixture::divided(img.map));
    struct c {
        std::vector<std::string> options;
        uint16_t photometric;
    };
    // Strip heights of 7 and 1 are not multiples of the 8 rows in a JPEG block, which libtiff
    // insists on for JPEG strips shorter than the image. The run must still succeed, but the
    // height it settles on is not checked.
    for (const c &k : std::vector<c>{{{"-c", "jpeg"}, 6},
                                     {{"-c", "jpeg:r"}, 2},
                                     {{"-c", "jpeg:90r"}, 2},
                                     {{"-c", "jpeg", "-p", "separate"}, 2},
                                     {{"-c", "jpeg:r", "-p", "separate"}, 2},
                                     {{"-c", "jpeg", "-r", "7"}, 6},
                                     {{"-c", "jpeg", "-p", "separate", "-r", "1"}, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(k.options));
        const harness::result r = convertwith(img, k.options);
        ASSERT_EQ(r.status, 0) << r.err;
        const harness::rgbimage got = harness::readrgb(path("out.tif"));
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.compression, COMPRESSION_JPEG);
        EXPECT_EQ(got.photometric, k.photometric);
        // 30 dB corresponds to a mean squared error of about 65, or roughly 8 levels per sample.
        EXPECT_GT(psnr(got.rgb, want), 30.0);
    }
    // Quality shows in the size: a low quality makes a smaller file.
    ASSERT_EQ(convertwith(smooth(256, 256), {"-c", "jpeg:95"}).status, 0);
    // Taken now because the next run replaces out.tif.
    const size_t high = harness::readfile(path("out.tif")).size();
    ASSERT_EQ(convertwith(smooth(256, 256), {"-c", "jpeg:10"}).status, 0);
    const size_t low = harness::readfile(path("out.tif")).size();
    EXPECT_LT(low * 2, high);
}

TEST_F(compression, withoutcthecarriedcompressionstays) {
    struct c {
        uint16_t incompression, inpredictor, photometric;
    };
    // Adobe Deflate has to come back under its own code, not the older COMPRESSION_DEFLATE that -c
    // zip writes.
    for (const c &k : {c{COMPRESSION_NONE, 0, 2}, c{COMPRESSION_LZW, 2, 2},
                       c{COMPRESSION_ADOBE_DEFLATE, 0, 2}, c{COMPRESSION_PACKBITS, 0, 2}}) {
        fixture::image img;
        img.compression = k.incompression;
        img.predictor = k.inpredictor;
        const harness::result r = convertwith(img, {});
        ASSERT_EQ(r.status, 0) << r.err;
        const harness::rgbimage got = harness::readrgb(path("out.tif"));
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.compression, k.incompression);
        EXPECT_EQ(got.predictor, 1);  // the input's predictor is not carried
        EXPECT_EQ(got.photometric, k.photometric);
        EXPECT_EQ(got.rgb, fixture::expected(img, fixture::narrow()));
    }
}

TEST_F(compression, alaterconeoverridesbutkeepsthepredictor) {
    fixture::image img;
    // The 2 given with lzw is remembered but has no effect on uncompressed output, which reads
    // back as predictor 1. The zip run below shows that it was kept.
    ASSERT_EQ(convertwith(img, {"-c", "lzw:2", "-c", "none"}).status, 0);
    harness::rgbimage got = harness::readrgb(path("out.tif"));
    EXPECT_EQ(got.compression, COMPRESSION_NONE);
    EXPECT_EQ(got.predictor, 1);
    ASSERT_EQ(convertwith(img, {"-c", "lzw:2", "-c", "zip"}).status, 0);
    got = harness::readrgb(path("out.tif"));
    EXPECT_EQ(got.compression, COMPRESSION_DEFLATE);
    EXPECT_EQ(got.predictor, 2);
    EXPECT_EQ(got.rgb, fixture::expected(img, fixture::narrow()));
}

TEST_F(compression, whatthelibraryrefusesneverendsinsuccess) {
    fixture::image img;
    // Predictor 3 is the floating-point one in TIFF, which does not suit 8-bit samples; 5 and -1
    // are no predictors at all. The exact status is left open: it must be nonzero and come with a
    // message.
    for (const std::vector<std::string> &options : std::vector<std::vector<std::string>>{
             {"-c", "lzw:5"}, {"-c", "zip:-1"}, {"-c", "lzw:3"}}) {
        const harness::result r = convertwith(img, options);
        EXPECT_NE(r.status, 0) << ::testing::PrintToString(options);
        EXPECT_FALSE(r.err.empty());
    }
}

}  // namespace
