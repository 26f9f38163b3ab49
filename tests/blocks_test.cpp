// Input blocks that hold more rows than a band: one strip for the whole
// image in every codec and depth, rows of wide tiles, and output strips
// that start inside an input strip. Each converts at any thread count, to
// the same bytes, with the right pixels.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "fixture.h"
#include "harness.h"

namespace {

class blocks : public harness::scratch {};

// Indices in runs with some noise, quick for the slow codecs and still
// telling rows apart; every index of a depth appears.
std::vector<uint16_t> runs(uint32_t width, uint32_t length, uint16_t bits) {
    const uint32_t mask = bits >= 16 ? 0xFFFF : (1u << bits) - 1;
    std::vector<uint16_t> p;
    p.reserve(size_t{width} * length);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++)
            p.push_back(static_cast<uint16_t>(
                (x / 7 + y * 3 + (x * y % 89 == 0) * 5 + (bits == 16) * x * y * 263) & mask));
    return p;
}

fixture::image onestrip(uint32_t width, uint32_t length, uint16_t bits, uint16_t compression,
                        uint16_t predictor) {
    fixture::image img;
    img.width = width;
    img.length = length;
    img.bitspersample = bits;
    img.map = fixture::wide(size_t{1} << bits);
    img.compression = compression;
    img.predictor = predictor;
    img.rowsperstrip = length;
    img.pixels = runs(width, length, bits);
    return img;
}

// The input's indices as the library decodes them, 8-bit and one strip:
// what a lossy input's output is made of.
std::vector<uint16_t> decodedindices(const std::string &path) {
    std::vector<uint16_t> indices;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return indices;
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
    if (TIFFReadEncodedStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())) ==
        static_cast<tmsize_t>(strip.size()))
        indices.assign(strip.begin(), strip.end());
    TIFFClose(tif);
    return indices;
}

// Converts `input` with `options` at -j 1, 2, 3 and the default; the faults
// found, as text (empty: every run succeeded with the same bytes, and,
// unless the output is JPEG, with the pixels `want`).
std::string convertsalike(const std::string &input, const std::string &output,
                          const std::vector<std::string> &options,
                          const std::vector<uint8_t> &want) {
    const std::string what = ::testing::PrintToString(options) + " on " + input + ": ";
    std::string first;
    for (const char *j : {"1", "2", "3", ""}) {
        std::vector<std::string> args = options;
        if (*j) {
            args.push_back("-j");
            args.push_back(j);
        }
        args.push_back(input);
        args.push_back(output);
        const harness::result r = harness::run(args);
        if (r.status != 0)
            return what + "-j " + (*j ? j : "default") + " gave " + std::to_string(r.status) +
                   ": " + r.err.substr(0, 400) + "\n";
        const std::string bytes = harness::readfile(output);
        if (first.empty()) {
            first = bytes;
            const harness::rgbimage got = harness::readrgb(output);
            if (!got.ok)
                return what + "the output does not read back\n";
            if (got.compression != COMPRESSION_JPEG && got.rgb != want)
                return what + "wrong pixels\n";
        } else if (bytes != first) {
            return what + "-j " + (*j ? j : "default") + " differs from -j 1\n";
        }
    }
    return "";
}

// Runs each job on a worker of its own: every run is a process.
std::string inparallel(const std::vector<std::function<std::string()>> &jobs) {
    std::vector<std::future<std::string>> done;
    for (const auto &job : jobs)
        done.push_back(std::async(std::launch::async, job));
    std::string found;
    for (auto &d : done)
        found += d.get();
    return found;
}

TEST_F(blocks, onestripofeverycodecanddepthconvertsatanythreadcount) {
    struct c {
        const char *name;
        uint16_t compression, predictor;
        std::vector<uint16_t> depths;
        bool norowsperstrip = false;
    };
    const std::vector<uint16_t> all = {1, 4, 8, 16};
    const std::vector<c> codecs = {
        {"none", COMPRESSION_NONE, 0, all},
        {"packbits", COMPRESSION_PACKBITS, 0, all},
        {"lzw", COMPRESSION_LZW, 0, all},
        {"lzw:2", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, {8, 16}},
        {"deflate", COMPRESSION_ADOBE_DEFLATE, 0, all},
        {"deflate:2", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, {8, 16}},
        {"zstd", COMPRESSION_ZSTD, 0, all},
        {"lzma", COMPRESSION_LZMA, 0, all},
        {"jpeg", COMPRESSION_JPEG, 0, {8}},
        {"lzw without RowsPerStrip", COMPRESSION_LZW, 0, {4, 8}, true},
        {"none without RowsPerStrip", COMPRESSION_NONE, 0, {16}, true},
    };
    // Each input meets one of the forms in one layout, in turn, so that
    // every form meets both layouts.
    const std::vector<std::vector<std::string>> forms = {
        {"-c", "none"}, {"-c", "lzw:2"}, {"-c", "zip"}, {"-c", "jpeg"}, {}};
    // 2048 x 1400: the strip's 8.6 MB of RGB is more than any band; the
    // sanitizers' runs take a smaller image, whose strip still holds more
    // rows than a band of about 1 MiB.
    const uint32_t width = harness::sanitized ? 1000 : 2048;
    const uint32_t length = harness::sanitized ? 800 : 1400;
    std::vector<std::function<std::string()>> jobs;
    size_t n = 0;
    for (const c &k : codecs)
        for (uint16_t bits : k.depths) {
            const std::string name = k.name + std::string(" ") + std::to_string(bits);
            const std::string input = path("in" + std::to_string(n) + ".tif");
            const std::string output = path("out" + std::to_string(n) + ".tif");
            fixture::image img = onestrip(width, length, bits, k.compression, k.predictor);
            if (k.compression == COMPRESSION_JPEG) {
                fixture::writejpegpalette(input, img);
                img.pixels = decodedindices(input);
                ASSERT_EQ(img.pixels.size(), size_t{width} * length) << name;
            } else {
                fixture::write(input, img);
            }
            if (k.norowsperstrip) {
                std::string bytes = harness::readfile(input);
                ASSERT_TRUE(fixture::dropentry(bytes, TIFFTAG_ROWSPERSTRIP));
                harness::writefile(input, bytes);
            }
            const auto want = fixture::expected(img, fixture::divided(img.map));
            std::vector<std::string> options = forms[n % forms.size()];
            options.insert(options.end(), {"-p", n / forms.size() % 2 ? "separate" : "contig"});
            jobs.push_back([=] { return convertsalike(input, output, options, want); });
            n++;
        }
    EXPECT_EQ(inparallel(jobs), "");
}

TEST_F(blocks, rowsofwidetilesconvertatanythreadcount) {
    fixture::image img;
    img.width = 6000;
    img.length = 600;
    img.tilewidth = img.tilelength = 256;
    img.compression = COMPRESSION_ADOBE_DEFLATE;
    img.pixels = runs(img.width, img.length, 8);
    fixture::write(in(), img);
    const auto want = fixture::expected(img, fixture::narrow());
    const std::string in = this->in(), out1 = path("out1.tif"), out2 = path("out2.tif");
    EXPECT_EQ(
        inparallel({[=] {
                        return convertsalike(in, out1, {"-c", "zip:2"}, want);
                    },
                    [=] {
                        return convertsalike(in, out2, {"-p", "separate", "-c", "none"}, want);
                    }}),
        "");
}

TEST_F(blocks, outputstripsthatstartinsideaninputstrip) {
    // 8-row strips and 999-row output strips: a band of whole strips of
    // both is over 8 MiB, so bands start inside an input strip.
    fixture::image img;
    img.width = 4000;
    img.length = 1000;
    img.rowsperstrip = 8;
    img.compression = COMPRESSION_LZW;
    img.pixels = runs(img.width, img.length, 8);
    fixture::write(in(), img);
    const auto want = fixture::expected(img, fixture::narrow());
    const std::string in = this->in(), out1 = path("out1.tif"), out2 = path("out2.tif");
    EXPECT_EQ(
        inparallel(
            {[=] {
                 return convertsalike(in, out1, {"-r", "999", "-c", "none"}, want);
             },
             [=] {
                 return convertsalike(in, out2, {"-r", "999", "-c", "zip", "-p", "separate"}, want);
             }}),
        "");
}

TEST_F(blocks, manyonerowstripsinthreeplanesconvertalike) {
    // 3 pixels wide at one row a strip: three strips for every 9 bytes of
    // RGB, so a band bounded only in bytes would hold all of them.
    fixture::image img =
        onestrip(3, harness::sanitized ? 4000 : 20000, 8, COMPRESSION_ADOBE_DEFLATE, 0);
    fixture::write(in(), img);
    EXPECT_EQ(convertsalike(in(), out(), {"-r", "1", "-p", "separate", "-c", "lzw"},
                            fixture::expected(img, fixture::narrow())),
              "");
}

}  // namespace
