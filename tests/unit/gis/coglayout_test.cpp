// The Cloud Optimized layout from sizes alone: GDAL's structural block and
// where each spooled block goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coglayout.h"

namespace {

using quorbel::layoutimage;
using quorbel::spooledblock;

// The block's size line counts the body after it, the body ends in the
// space GDAL writes, the mask line comes only with a mask, and a zero byte
// pads the header and block to a word boundary.
TEST(structuralblock, isgdalsbytesandendsonawordboundary) {
    const std::string body =
        "LAYOUT=IFDS_BEFORE_DATA\nBLOCK_ORDER=ROW_MAJOR\nBLOCK_LEADER=SIZE_AS_UINT4\n"
        "BLOCK_TRAILER=LAST_4_BYTES_REPEATED\nKNOWN_INCOMPATIBLE_EDITION=NO\n ";
    const std::string mask = "MASK_INTERLEAVED_WITH_IMAGERY=YES\n";
    struct c {
        uint64_t header;
        bool masks;
        std::string want;
    };
    const std::string plain = "GDAL_STRUCTURAL_METADATA_SIZE=000140 bytes\n" + body;
    const std::string masked = "GDAL_STRUCTURAL_METADATA_SIZE=000174 bytes\n" + body + mask;
    for (const c &k :
         {c{8, false, plain}, c{16, false, plain}, c{8, true, masked}, c{16, true, masked}}) {
        SCOPED_TRACE(std::to_string(k.header) + (k.masks ? " masks" : ""));
        std::string want = k.want;
        if ((k.header + want.size()) % 2 != 0)
            want.push_back('\0');
        const std::string got = quorbel::structuralblock(k.header, k.masks);
        EXPECT_EQ(got, want);
        EXPECT_EQ((k.header + got.size()) % 2, 0u);
    }
    // The size line counts what follows it, whatever its own length.
    EXPECT_EQ(body.size(), 140u);
}

// Images in reverse order, smallest first; each block after a leader of
// half the frame, the next block after its trailer.
TEST(placetiles, smallestimagefirsteachblockinitsframe) {
    const std::vector<spooledblock> main = {{0, 0, 100}, {1, 100, 50}};
    const std::vector<spooledblock> overview = {{0, 150, 30}};
    uint64_t end = 0;
    const quorbel::placement at =
        quorbel::placetiles({layoutimage{&main, -1}, layoutimage{&overview, -1}}, 1000, 8, end);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[1], (std::vector<uint64_t>{1004}));
    EXPECT_EQ(at[0], (std::vector<uint64_t>{1004 + 30 + 8, 1042 + 100 + 8}));
    EXPECT_EQ(end, 1000u + 30 + 100 + 50 + 3 * 8);
    // Without frames the blocks follow each other.
    const quorbel::placement bare =
        quorbel::placetiles({layoutimage{&main, -1}, layoutimage{&overview, -1}}, 16, 0, end);
    EXPECT_EQ(bare[1], (std::vector<uint64_t>{16}));
    EXPECT_EQ(bare[0], (std::vector<uint64_t>{46, 146}));
    EXPECT_EQ(end, 196u);
}

// A mask image's block right after its image's block of the same number,
// whatever order the mask's were made in; one its image lacks goes after
// the image's blocks; a block of a separate plane (the same number again)
// takes no second mask block.
TEST(placetiles, amaskblockfollowsitsimagesblock) {
    const std::vector<spooledblock> image = {{0, 0, 10}, {1, 10, 20}, {0, 30, 5}};
    const std::vector<spooledblock> mask = {{1, 35, 3}, {0, 38, 4}, {7, 42, 2}};
    uint64_t end = 0;
    const quorbel::placement at =
        quorbel::placetiles({layoutimage{&image, 1}, layoutimage{&mask, -1}}, 0, 0, end);
    ASSERT_EQ(at.size(), 2u);
    // image 0 (10), mask of 0 (4), image 1 (20), mask of 1 (3), image's
    // second plane of 0 (5), then the mask's block 7 (2).
    EXPECT_EQ(at[0], (std::vector<uint64_t>{0, 14, 37}));
    EXPECT_EQ(at[1], (std::vector<uint64_t>{34, 10, 42}));
    EXPECT_EQ(end, 44u);
}

TEST(placetiles, noimagesplacenothing) {
    uint64_t end = 5;
    EXPECT_TRUE(quorbel::placetiles({}, 100, 8, end).empty());
    EXPECT_EQ(end, 100u);
}

}  // namespace
