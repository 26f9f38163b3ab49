// The overview builder against the rules it keeps, counted the slow way:
// nearest takes the block's top-left index, mode its most frequent, the
// lowest on a tie; transparency is one more class, which loses ties. The images are class maps of
// large patches, with speckles and lone columns, so that one-class blocks, mixed blocks and the
// clipped blocks at the right and bottom edges all occur at every level.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "overviews.h"
#include "scratchfile.h"
#include "settings.h"
#include "wholeio.h"

namespace quorbel {
namespace {

std::vector<uint32_t> classmap(uint32_t width, uint32_t length, uint32_t classes, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> values(size_t{width} * length);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++) {
            uint32_t v = (x / 13 * 7 + y / 9 * 3) % classes;
            if (random() % 10 == 0 || x % 37 == 5)
                v = random() % classes;
            values[size_t{y} * width + x] = v;
        }
    return values;
}

constexpr uint32_t transparent = UINT32_MAX;  // the reference's class of transparent pixels

// Patches of transparent pixels, with lone ones and a transparent frame.
std::vector<bool> masked(uint32_t width, uint32_t length, unsigned seed) {
    std::mt19937 random(seed * 7 + 1);
    std::vector<bool> off(size_t{width} * length);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++)
            off[size_t{y} * width + x] = x < 3 || y < 2 || (x / 11 + y / 7) % 5 == 0 ||
                                         random() % 17 == 0;
    return off;
}

uint32_t slowmode(const std::vector<uint32_t> &values, uint32_t width, uint32_t length, uint32_t f,
                  uint32_t bx, uint32_t by) {
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t y = by * f; y < std::min<uint64_t>(uint64_t{by} * f + f, length); y++)
        for (uint32_t x = bx * f; x < std::min<uint64_t>(uint64_t{bx} * f + f, width); x++)
            counts[values[size_t{y} * width + x]]++;
    uint32_t best = 0, bestcount = 0;
    // In order, the transparent class last: the lowest wins a tie.
    for (const auto &[value, count] : counts)
        if (count > bestcount)
            best = value, bestcount = count;
    return best;
}

struct transparencycase {
    bool mask, nodata;
};

// Feeds the image in bands of `bandrows` rows and checks every level, its
// indices and, with a mask, its mask bits.
void checkbuilder(int method, uint32_t width, uint32_t length, uint64_t indexbytes,
                  uint32_t classes, uint32_t bandrows, unsigned seed,
                  transparencycase clear = {false, false}, unsigned threads = 1) {
    const std::vector<uint32_t> values = classmap(width, length, classes, seed);
    const std::vector<bool> off = masked(width, length, seed);
    const uint32_t nodataindex = 1;
    std::vector<uint8_t> bytes(values.size() * indexbytes);
    for (size_t i = 0; i < values.size(); i++) {
        if (indexbytes == 2) {
            const uint16_t v = static_cast<uint16_t>(values[i]);
            std::memcpy(bytes.data() + 2 * i, &v, 2);
        } else {
            bytes[i] = static_cast<uint8_t>(values[i]);
        }
    }
    const size_t maskrow = (size_t{width} + 7) / 8;
    std::vector<uint8_t> bits(maskrow * length);
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++)
            if (!off[size_t{y} * width + x])
                bits[y * maskrow + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    // The reference's classes: the index, or transparent.
    std::vector<uint32_t> seen = values;
    for (size_t i = 0; i < seen.size(); i++)
        if ((clear.mask && off[i]) || (clear.nodata && values[i] == nodataindex))
            seen[i] = transparent;
    const std::vector<overviewlevel> levels = overviewlevels(width, length, 8, 8);
    ASSERT_FALSE(levels.empty());
    overviewbuilder builder;
    ASSERT_TRUE(builder.open(method, levels, width, length, indexbytes,
                             {clear.mask, clear.nodata, nodataindex}, threads));
    for (uint32_t row = 0; row < length; row += bandrows)
        ASSERT_TRUE(builder.feed(bytes.data() + size_t{row} * width * indexbytes,
                                 std::min(bandrows, length - row),
                                 clear.mask ? bits.data() + row * maskrow : nullptr));
    ASSERT_TRUE(builder.finish());
    for (size_t k = 0; k < levels.size(); k++) {
        const overviewlevel &l = levels[k];
        std::vector<uint8_t> got(size_t{l.width} * l.length * indexbytes);
        ASSERT_TRUE(readall(builder.file(k), got.data(), got.size(), 0));
        const size_t levelrow = (size_t{l.width} + 7) / 8;
        std::vector<uint8_t> gotbits(levelrow * l.length);
        ASSERT_EQ(builder.maskfile(k) >= 0, clear.mask);
        if (clear.mask) {
            ASSERT_TRUE(readall(builder.maskfile(k), gotbits.data(), gotbits.size(), 0));
        }
        for (uint32_t y = 0; y < l.length; y++)
            for (uint32_t x = 0; x < l.width; x++) {
                const size_t at = size_t{y} * l.width + x;
                uint32_t v = got[at * indexbytes];
                if (indexbytes == 2) {
                    uint16_t wide;
                    std::memcpy(&wide, got.data() + 2 * at, 2);
                    v = wide;
                }
                const size_t topleft = size_t{y} * l.factor * width + size_t{x} * l.factor;
                const uint32_t want = method == overviews_mode
                                          ? slowmode(seen, width, length, l.factor, x, y)
                                          : seen[topleft];
                const bool opaque = want != transparent;
                // Nearest keeps the top-left pixel's index; mode gives a
                // transparent pixel the nodata index, or 0.
                const uint32_t wantindex = method == overviews_nearest ? values[topleft]
                                           : opaque                    ? want
                                           : clear.nodata              ? nodataindex
                                                                       : 0;
                ASSERT_EQ(v, wantindex) << "factor " << l.factor << " at " << x << "," << y;
                // Transparent where its bit is 0 or its index the nodata.
                const bool bit = !clear.mask || (gotbits[y * levelrow + x / 8] & (0x80 >> (x % 8)));
                ASSERT_EQ(bit && !(clear.nodata && v == nodataindex), opaque)
                    << "transparency, factor " << l.factor << " at " << x << "," << y;
            }
    }
}

TEST(overviews, builtlevelsfollowtheirrulesateveryfactorandedge) {
    struct shape {
        uint32_t width, length, bandrows;
        unsigned threads;
    };
    // Wide ones are counted in bands of columns on several threads, the
    // last band narrower, or of a few columns only (2053).
    const shape shapes[] = {{203, 97, 16, 1}, {128, 64, 64, 1},  {1, 300, 7, 1},    {300, 1, 1, 1},
                            {65, 129, 3, 1},  {1100, 70, 16, 4}, {2053, 40, 100, 3}};
    for (const int method : {overviews_nearest, overviews_mode})
        for (const shape &s : shapes)
            for (const uint64_t indexbytes : {1, 2}) {
                SCOPED_TRACE(testing::Message()
                             << "method " << method << ", " << s.width << " x " << s.length << ", "
                             << indexbytes << "-byte indices");
                checkbuilder(method, s.width, s.length, indexbytes, indexbytes == 2 ? 40000 : 6,
                             s.bandrows, s.width + s.length, {false, false}, s.threads);
            }
}

TEST(overviews, transparencyisoneclassmorethatlosesties) {
    const transparencycase cases[] = {{true, false}, {false, true}, {true, true}};
    for (const int method : {overviews_nearest, overviews_mode})
        for (const transparencycase clear : cases)
            for (const uint64_t indexbytes : {1, 2}) {
                SCOPED_TRACE(testing::Message()
                             << "method " << method << ", mask " << clear.mask << ", nodata "
                             << clear.nodata << ", " << indexbytes << "-byte indices");
                // Few classes, so that ties with the transparent class occur.
                checkbuilder(method, 203, 97, indexbytes, 3, 16, 5, clear);
                checkbuilder(method, 65, 129, indexbytes, 2, 3, 9, clear);
                // Bands of columns whose bits meet inside a byte of a level.
                checkbuilder(method, 1100, 70, indexbytes, 3, 16, 11, clear, 4);
            }
}

}  // namespace
}  // namespace quorbel
