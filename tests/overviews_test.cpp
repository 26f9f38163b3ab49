// The overview builder against the rules it keeps, counted the slow way:
// nearest takes the block's top-left index, mode its most frequent, the
// lowest on a tie. The images are class maps of large patches, with
// speckles and lone columns, so that one-class blocks, mixed blocks and
// the clipped blocks at the right and bottom edges all occur at every
// level.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "overviews.h"
#include "scratchfile.h"
#include "settings.h"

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

uint32_t slowmode(const std::vector<uint32_t> &values, uint32_t width, uint32_t length,
                  uint32_t f, uint32_t bx, uint32_t by) {
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t y = by * f; y < std::min<uint64_t>(uint64_t{by} * f + f, length); y++)
        for (uint32_t x = bx * f; x < std::min<uint64_t>(uint64_t{bx} * f + f, width); x++)
            counts[values[size_t{y} * width + x]]++;
    uint32_t best = 0, bestcount = 0;
    for (const auto &[value, count] : counts)  // in order: the lowest wins a tie
        if (count > bestcount)
            best = value, bestcount = count;
    return best;
}

// Feeds the image in bands of `bandrows` rows and checks every level.
void checkbuilder(int method, uint32_t width, uint32_t length, uint64_t indexbytes,
                  uint32_t classes, uint32_t bandrows, unsigned seed) {
    const std::vector<uint32_t> values = classmap(width, length, classes, seed);
    std::vector<uint8_t> bytes(values.size() * indexbytes);
    for (size_t i = 0; i < values.size(); i++) {
        if (indexbytes == 2) {
            const uint16_t v = static_cast<uint16_t>(values[i]);
            std::memcpy(bytes.data() + 2 * i, &v, 2);
        } else {
            bytes[i] = static_cast<uint8_t>(values[i]);
        }
    }
    const std::vector<overviewlevel> levels = overviewlevels(width, length, 8, 8);
    ASSERT_FALSE(levels.empty());
    overviewbuilder builder;
    ASSERT_TRUE(builder.open(method, levels, width, length, indexbytes));
    for (uint32_t row = 0; row < length; row += bandrows)
        ASSERT_TRUE(builder.feed(bytes.data() + size_t{row} * width * indexbytes,
                                 std::min(bandrows, length - row)));
    ASSERT_TRUE(builder.finish());
    for (size_t k = 0; k < levels.size(); k++) {
        const overviewlevel &l = levels[k];
        std::vector<uint8_t> got(size_t{l.width} * l.length * indexbytes);
        ASSERT_TRUE(readall(builder.file(k), got.data(), got.size(), 0));
        for (uint32_t y = 0; y < l.length; y++)
            for (uint32_t x = 0; x < l.width; x++) {
                const size_t at = size_t{y} * l.width + x;
                uint32_t v = got[at * indexbytes];
                if (indexbytes == 2) {
                    uint16_t wide;
                    std::memcpy(&wide, got.data() + 2 * at, 2);
                    v = wide;
                }
                const uint32_t want =
                    method == overviews_mode
                        ? slowmode(values, width, length, l.factor, x, y)
                        : values[size_t{y} * l.factor * width + size_t{x} * l.factor];
                ASSERT_EQ(v, want) << "factor " << l.factor << " at " << x << "," << y;
            }
    }
}

TEST(overviews, builtlevelsfollowtheirrulesateveryfactorandedge) {
    struct shape {
        uint32_t width, length, bandrows;
    };
    const shape shapes[] = {{203, 97, 16}, {128, 64, 64}, {1, 300, 7}, {300, 1, 1}, {65, 129, 3}};
    for (const int method : {overviews_nearest, overviews_mode})
        for (const shape &s : shapes)
            for (const uint64_t indexbytes : {1, 2}) {
                SCOPED_TRACE(testing::Message() << "method " << method << ", " << s.width
                                                << " x " << s.length << ", " << indexbytes
                                                << "-byte indices");
                checkbuilder(method, s.width, s.length, indexbytes,
                             indexbytes == 2 ? 40000 : 6, s.bandrows, s.width + s.length);
            }
}

}  // namespace
}  // namespace quorbel
