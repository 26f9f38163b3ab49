// WebP output: what it cannot hold is refused before anything is written,
// and the memory figure the plan names holds for libwebp's encoder.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"
#include "harness.h"

namespace {

class webp : public harness::scratch {};

// WebP pictures are 8-bit samples held together, at most 16383 pixels a
// side: the separate layout and larger strips or tiles are refused with
// status 255 and nothing written; blocks at the limit convert.
TEST_F(webp, whatitcannotholdisrefusedfirst) {
    struct c {
        uint32_t width, length;
        std::vector<std::string> options;
        int status;
        std::string err;  // after the output's name
    };
    const std::string side = ": WebP codes blocks of at most 16383 pixels a side, and these are ";
    const std::string tiles = "; -t makes tiles.\n", fewer = "; -r makes strips of fewer rows.\n",
                      smaller = "; -t makes smaller tiles.\n";
    const std::string separate =
        ": WebP holds the samples of a pixel together: -p separate does not go with it.\n";
    for (const c &k : std::vector<c>{
             {20, 10, {"-c", "webp", "-p", "separate"}, 255, separate},
             {20, 10, {"-c", "webp:lossless", "-p", "separate", "-A", "-t", "16"}, 255, separate},
             {16384, 2, {"-c", "webp"}, 255, side + "16384 wide and 2 high" + tiles},
             {16,
              16400,
              {"-c", "webp:lossless", "-r", "16400"},
              255,
              side + "16 wide and 16400 high" + fewer},
             {20,
              10,
              {"-c", "webp", "-t", "16384"},
              255,
              side + "16384 wide and 16384 high" + smaller},
             {20,
              10,
              {"-c", "webp", "--cog", "-t", "16384x16"},
              255,
              side + "16384 wide and 16 high" + smaller},
             {16383, 2, {"-c", "webp"}, 0, ""},
             {16, 16383, {"-c", "webp:lossless", "-r", "20000"}, 0, ""},
             {16384, 2, {"-c", "webp", "-t", "256"}, 0, ""},
             {20, 10, {"-c", "webp", "-t", "16368x16"}, 0, ""}}) {
        SCOPED_TRACE(::testing::PrintToString(k.options) + " on " + std::to_string(k.width) +
                     " x " + std::to_string(k.length));
        fixture::image img;
        img.width = k.width;
        img.length = k.length;
        const harness::result r = convertwith(img, k.options);
        EXPECT_EQ(r.status, k.status) << r.err;
        if (k.status != 0) {
            EXPECT_EQ(r.err, out() + k.err);
            EXPECT_FALSE(harness::exists(out()));
        }
    }
}

// Noise, the content on which libwebp keeps the most: 256 colours at
// random, every pixel its own.
fixture::image noise(uint32_t width, uint32_t length) {
    fixture::image img;
    img.width = width;
    img.length = length;
    std::mt19937 random(29);
    img.map.red.clear();
    img.map.green.clear();
    img.map.blue.clear();
    for (int i = 0; i < 256; i++) {
        img.map.red.push_back(static_cast<uint16_t>(random() % 256 * 257));
        img.map.green.push_back(static_cast<uint16_t>(random() % 256 * 257));
        img.map.blue.push_back(static_cast<uint16_t>(random() % 256 * 257));
    }
    for (uint64_t i = 0; i < uint64_t{width} * length; i++)
        img.pixels.push_back(static_cast<uint16_t>(random() % 256));
    return img;
}

// The figure in "needs N MiB" counts libwebp's encoder: at -M N the run
// goes through with its peak within N beside the tool's fixed state (a
// run refused at -M 1), for large blocks of either mode.
TEST_F(webp, thememoryfigurenamedcountstheencoder) {
    fixture::write(in(), noise(1024, 1024));
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-c", "webp:lossless", "-t", "1024"},
          std::vector<std::string>{"-c", "webp:100", "-r", "1024"},
          std::vector<std::string>{"-c", "webp:lossless", "-A", "--cog"}}) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> args{"-M", "1"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-q", in(), out()});
        harness::result r = harness::run(args);
        ASSERT_EQ(r.status, 255);
        const long fixedkb = r.maxrsskb;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex("needs ([0-9]+) MiB"))) << r.err;
        const long needed = std::stol(m[1]);
        args[1] = m[1];
        r = harness::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!harness::sanitized) {
            EXPECT_LE(r.maxrsskb - fixedkb, needed * 1024)
                << "over -M " << needed << " beside " << fixedkb << " KiB";
        }
    }
}

}  // namespace
