// Palette images of every depth the tool takes: 1, 2, 4, 8 and 16 bits.
#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

// Builds palette images in memory, runs the tool on them and compares the RGB read back with
// samples computed from the same image. atdepth supplies an image whose colormap fits its depth,
// and a test then sets its layout, pixels or map. Those changes have to come before
// fixture::expected and convertwith, which both take that image. The map given to
// fixture::expected states the reading under test: divided for 16-bit entries, unchanged for 8-bit
// ones.
class depths : public harness::scratch {};

fixture::image atdepth(uint16_t bits, uint32_t width, uint32_t length) {
    fixture::image img;
    img.bitspersample = bits;
    img.width = width;
    img.length = length;
    // A TIFF colormap has 2^bits entries per channel, 2 for 1 bit and 65536 for 16, so a test that
    // replaces the map has to keep that count.
    img.map = fixture::wide(size_t{1} << bits);
    return img;
}

TEST_F(depths, everydepthinbothlayoutsfromstripsandtiles) {
    struct c {
        uint16_t bits;
        uint32_t width, length, tile;
        uint16_t compression;
    };
    // Widths of 13 end rows inside a byte; 33 inside a tile's last byte.
    const std::vector<c> cases = {
        {1, 13, 7, 0, COMPRESSION_NONE},   {2, 13, 7, 0, COMPRESSION_NONE},
        {4, 13, 7, 0, COMPRESSION_NONE},   {8, 13, 7, 0, COMPRESSION_NONE},
        {16, 13, 7, 0, COMPRESSION_NONE},  {1, 13, 9, 0, COMPRESSION_ADOBE_DEFLATE},
        {4, 101, 9, 0, COMPRESSION_LZW},   {16, 50, 9, 0, COMPRESSION_PACKBITS},
        {1, 33, 40, 16, COMPRESSION_NONE}, {2, 33, 40, 16, COMPRESSION_ADOBE_DEFLATE},
        {4, 33, 40, 16, COMPRESSION_NONE}, {16, 33, 40, 16, COMPRESSION_ADOBE_DEFLATE},
        {1, 1, 1, 0, COMPRESSION_NONE},
    };
    for (const c &k : cases) {
        fixture::image img = atdepth(k.bits, k.width, k.length);
        img.tilewidth = img.tilelength = k.tile;
        img.compression = k.compression;
        // Differs from the 4 passed with -r, so 7 rows come in as strips of 3, 3 and 1 and do not
        // line up with groups of 4.
        img.rowsperstrip = 3;
        const auto want = fixture::expected(img, fixture::divided(img.map));
        for (const char *layout : {"contig", "separate"}) {
            SCOPED_TRACE(std::to_string(k.bits) + " bits, " + std::to_string(k.width) + "x" +
                         std::to_string(k.length) + " tile " + std::to_string(k.tile) + " " +
                         layout);
            const harness::result r = convertwith(img, {"-p", layout, "-r", "4", "-c", "none"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const harness::rgbimage got = harness::readrgb(out());
            ASSERT_TRUE(got.ok);
            EXPECT_EQ(got.bitspersample, 8);
            EXPECT_EQ(got.rgb, want);
            EXPECT_TRUE(harness::independentlymatches(out(), want, k.width, k.length));
        }
    }
}

TEST_F(depths, sixteenbitindicesusethewholerange) {
    fixture::image img = atdepth(16, 256, 256);
    // The multiplier is odd, so its products modulo 65536 never repeat: 0, 40503, 15470 and so on
    // fill the 256x256 pixels without gaps.
    for (uint32_t i = 0; i < 65536; i++)
        img.pixels.push_back(static_cast<uint16_t>(i * 40503u));  // every index once
    // Red steps by 7 and the others by 13, so red swapped with another channel shows. The cast
    // keeps the low 16 bits: red entry 300 is 2101 * 257 = 539957, stored as 15669.
    for (auto *t : {&img.map.red, &img.map.green, &img.map.blue})
        for (size_t i = 0; i < t->size(); i++)
            (*t)[i] = static_cast<uint16_t>((i * (t == &img.map.red ? 7 : 13) + i / 256) * 257);
    const auto want = fixture::expected(img, fixture::divided(img.map));
    for (const char *layout : {"contig", "separate"}) {
        const harness::result r = convertwith(img, {"-p", layout, "-c", "zip"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(harness::readrgb(out()).rgb, want);
    }
}

TEST_F(depths, thecolormaprulesholdoverthefewerentries) {
    // Two entries of 8-bit values: the probe warns and takes them as they are.
    fixture::image img = atdepth(1, 13, 3);
    img.map.red = {10, 250};
    img.map.green = {20, 240};
    img.map.blue = {30, 230};
    harness::result r = convertwith(img, {});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning, assuming 8-bit colormap.\n");
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, img.map));
    // -C 16 divides them all the same.
    r = convertwith(img, {"-C", "16"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::divided(img.map)));
    // One value above 255 among 16 entries makes them 16-bit.
    img = atdepth(4, 13, 3);
    img.map = fixture::wide(16);
    // Dividing by 257 brings even 65535 down to 255, so the 256 set below is the only value over
    // the limit. It sits in blue's last entry, where a scan that stopped early would miss it.
    for (auto *t : {&img.map.red, &img.map.green, &img.map.blue})
        for (auto &v : *t)
            v = static_cast<uint16_t>(v / 257);
    img.map.blue[15] = 256;
    r = convertwith(img, {});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::divided(img.map)));
}

}  // namespace
