// Colormap depth: which colormaps count as 16-bit, how they narrow, and
// what -C does end to end.
#include <gtest/gtest.h>

#include "colormap.h"
#include "fixture.h"
#include "harness.h"

namespace {

// Tests the colormap functions on bare 256-entry tables, then runs the tool on an image that uses
// every index. Probing reports its verdict twice, as a returned width and as a warning on standard
// error for 8 bits only, so the direct tests capture that stream around each call. The end-to-end
// test pairs the colormap stored in the input with the one whose colours the output must show,
// which tells a divided map from one left as it was.
const std::string warning = "Warning, assuming 8-bit colormap.\n";

// All entries start at 0, so a test sets only the values that matter to it. The 256 entries go
// with the 8 passed as the depth, as 2 to the 8th is 256.
struct tables {
    std::vector<uint16_t> red = std::vector<uint16_t>(256, 0);
    std::vector<uint16_t> green = std::vector<uint16_t>(256, 0);
    std::vector<uint16_t> blue = std::vector<uint16_t>(256, 0);
};

int probe(const tables &t) {
    return quorbel::probecolormap(8, t.red.data(), t.green.data(), t.blue.data());
}

TEST(probecolormap, onevalueabove255makesitsixteenbit) {
    testing::internal::CaptureStderr();
    tables t;
    // 255 is the largest value that still counts as 8-bit. It stands at the first, a middle and
    // the last entry, one in each table.
    t.red[0] = 255;
    t.green[128] = 255;
    t.blue[255] = 255;
    EXPECT_EQ(probe(t), 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);

    testing::internal::CaptureStderr();
    EXPECT_EQ(probe(tables{}), 8);  // all black still counts as 8-bit
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);

    // A single 256 at either end of any one table must turn the verdict, so a scan that skips a
    // channel or stops an entry short fails here.
    for (auto table : {&tables::red, &tables::green, &tables::blue})
        for (size_t entry : {size_t{0}, size_t{255}}) {
            testing::internal::CaptureStderr();
            tables w;
            (w.*table)[entry] = 256;
            EXPECT_EQ(probe(w), 16);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
}

// The division drops the remainder: 513 / 257 gives 1, 514 gives 2 and 65534 gives 254. Only
// 65535, which is 255 * 257, reaches 255.
TEST(narrowcolormap, divideseveryentryby257) {
    tables t;
    const std::vector<std::pair<uint16_t, uint16_t>> cases = {
        {0, 0}, {255, 0}, {256, 0}, {257, 1}, {513, 1}, {514, 2}, {65534, 254}, {65535, 255}};
    // The eight cases fill red from the front, green backwards from the end and blue from entry
    // 100, so tables confused with each other would show.
    for (size_t i = 0; i < cases.size(); i++) {
        t.red[i] = cases[i].first;
        t.green[255 - i] = cases[i].first;
        t.blue[i + 100] = cases[i].first;
    }
    t.red[255] = 65535;
    t.green[0] = 65535;
    quorbel::narrowcolormap(8, t.red.data(), t.green.data(), t.blue.data());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(t.red[i], cases[i].second) << cases[i].first;
        EXPECT_EQ(t.green[255 - i], cases[i].second) << cases[i].first;
        EXPECT_EQ(t.blue[i + 100], cases[i].second) << cases[i].first;
    }
    EXPECT_EQ(t.red[255], 255);
    EXPECT_EQ(t.green[0], 255);
}

TEST(settlecolormap, actsonthegivenwidth) {
    struct c {
        int bits;
        uint16_t value;
        int settled;
        uint16_t after;
        bool warns;
    };
    // Only -1 probes: 300 settles on 16 and becomes 300 / 257 = 1, while 200 settles on 8 with the
    // warning and stays. A given 16 divides without probing, so 200 becomes 0. The widths 8, 0 and
    // 12 leave even 600 alone.
    for (const c &k :
         {c{-1, 300, 16, 1, false}, c{-1, 200, 8, 200, true}, c{16, 200, 16, 0, false},
          c{8, 600, 8, 600, false}, c{0, 600, 0, 600, false}, c{12, 600, 12, 600, false}}) {
        tables t;
        t.green[7] = k.value;
        int bits = k.bits;
        testing::internal::CaptureStderr();
        quorbel::settlecolormap(bits, 8, t.red.data(), t.green.data(), t.blue.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.warns ? warning : "");
        EXPECT_EQ(bits, k.settled);
        EXPECT_EQ(t.green[7], k.after);
    }
}

class colormapdepth : public harness::scratch {};

fixture::colormap uniform(uint16_t value) {
    fixture::colormap m;
    m.red = m.green = m.blue = std::vector<uint16_t>(256, value);
    return m;
}

TEST_F(colormapdepth, endtoend) {
    fixture::colormap onelarge = fixture::narrow();
    onelarge.blue[255] = 256;
    // Divided by 257 these values give 1, 255 and 1, but their low bytes are 128, 255 and 0, so
    // red and blue tell the two treatments apart.
    fixture::colormap lowbytes = uniform(0);
    lowbytes.red[3] = 384;
    lowbytes.green[3] = 65535;
    lowbytes.blue[3] = 512;
    struct c {
        std::string name;
        std::vector<std::string> options;
        fixture::colormap map, effective;
        bool warns;
    };
    // Forcing 16 on an 8-bit map gives black, since every value up to 255 divides to 0. One 256
    // makes the whole map count as 16-bit, so its other entries are divided too.
    const std::vector<c> cases = {
        {"full 16-bit", {}, fixture::wide(), fixture::narrow(), false},
        {"-C -1", {"-C", "-1"}, fixture::wide(), fixture::narrow(), false},
        {"-C 16", {"-C", "16"}, fixture::wide(), fixture::narrow(), false},
        {"-C 8 on 16-bit", {"-C", "8"}, fixture::wide(), fixture::wide(), false},
        {"-C 0", {"-C", "0"}, fixture::wide(), fixture::wide(), false},
        {"-C 12", {"-C", "12"}, fixture::wide(), fixture::wide(), false},
        {"-C x", {"-C", "x"}, fixture::wide(), fixture::wide(), false},
        {"-C 8 low bytes", {"-C", "8"}, lowbytes, lowbytes, false},
        {"8-bit", {}, fixture::narrow(), fixture::narrow(), true},
        {"all black", {}, uniform(0), uniform(0), true},
        {"one 256", {}, onelarge, fixture::divided(onelarge), false},
        {"-C 16 on 8-bit", {"-C", "16"}, fixture::narrow(), uniform(0), false},
        {"-C 8 on 8-bit", {"-C", "8"}, fixture::narrow(), fixture::narrow(), false},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        fixture::image img;
        img.width = 16;
        img.length = 16;
        // 16 x 16 pixels hold each of the 256 indices once, so every colormap entry shows in the
        // output.
        for (int i = 0; i < 256; i++)
            img.pixels.push_back(static_cast<uint8_t>(i));
        img.map = k.map;
        fixture::write(path("in.tif"), img);
        auto args = k.options;
        args.push_back(path("in.tif"));
        args.push_back(path("out.tif"));
        const harness::result r = harness::run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, k.warns ? warning : "");
        const harness::rgbimage out = harness::readrgb(path("out.tif"));
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.rgb, fixture::expected(img, k.effective));
    }
}

}  // namespace
