/*
 * Works out a Cloud Optimized GeoTIFF's leading text and tile offsets by arithmetic alone, with no
 * file access. The text's length shifts all that follows, so it has to be settled before the
 * offsets are. Placement runs one cursor forward over the images from last to first, slipping each
 * mask tile in behind its image's tile.
 */
#include "coglayout.h"

#include <cstdint>
#include <cstdio>

#include "sizes.h"

namespace quorbel {

namespace {

constexpr size_t unplaced = SIZE_MAX;

// The mask image's spooled tiles by tile number; unplaced where it has none.
std::vector<size_t> bynumber(const std::vector<spooledblock> &tiles) {
    std::vector<size_t> index;
    for (size_t j = 0; j < tiles.size(); j++) {
        // Numbers 0 and 3 give four entries, with 1 and 2 left unplaced.
        if (tiles[j].number >= index.size())
            index.resize(size_t{tiles[j].number} + 1, unplaced);
        index[tiles[j].number] = j;
    }
    return index;
}

}  // namespace

std::string structuralblock(uint64_t headerbytes, bool masks) {
    std::string body = "LAYOUT=IFDS_BEFORE_DATA\n"
                       "BLOCK_ORDER=ROW_MAJOR\n"
                       "BLOCK_LEADER=SIZE_AS_UINT4\n"
                       "BLOCK_TRAILER=LAST_4_BYTES_REPEATED\n"
                       "KNOWN_INCOMPATIBLE_EDITION=NO\n ";
    if (masks)
        body += "MASK_INTERLEAVED_WITH_IMAGERY=YES\n";
    char size[32];
    // The size counts the body alone, neither this first line nor the padding: 140 without masks.
    std::snprintf(size, sizeof size, "%06zu", body.size());
    std::string block = "GDAL_STRUCTURAL_METADATA_SIZE=" + std::string(size) + " bytes\n" + body;
    // After an 8-byte header the 183 bytes without masks would end at 191, so one zero makes it
    // 192.
    if ((headerbytes + block.size()) % 2 != 0)
        block.push_back('\0');
    return block;
}

placement placetiles(const std::vector<layoutimage> &images, uint64_t start, uint64_t frame,
                     uint64_t &end) {
    placement at(images.size());
    std::vector<bool> ismask(images.size());
    for (const layoutimage &image : images)
        if (image.mask >= 0)
            ismask[static_cast<size_t>(image.mask)] = true;
    uint64_t next = start;
    auto place = [&](size_t image, size_t j) {
        // The offset is that of the tile's data, past its leader: from 1000 with a frame of 8, 100
        // bytes go at 1004 and the cursor moves to 1108.
        at[image][j] = add(next, frame / 2);
        next = add(add(next, frame), (*images[image].blocks)[j].bytes);
    };
    for (size_t i = images.size(); i-- > 0;) {
        if (ismask[i])
            continue;
        const std::vector<spooledblock> &tiles = *images[i].blocks;
        at[i].resize(tiles.size());
        const size_t m = images[i].mask >= 0 ? static_cast<size_t>(images[i].mask) : unplaced;
        const std::vector<size_t> masktiles = m != unplaced ? bynumber(*images[m].blocks)
                                                            : std::vector<size_t>();
        // Zero means not placed yet, which holds because `start` lies past the file's header.
        if (m != unplaced)
            at[m].assign(images[m].blocks->size(), 0);
        for (size_t j = 0; j < tiles.size(); j++) {
            place(i, j);
            const uint32_t n = tiles[j].number;
            if (n < masktiles.size() && masktiles[n] != unplaced && at[m][masktiles[n]] == 0)
                place(m, masktiles[n]);
        }
        for (size_t j = 0; m != unplaced && j < at[m].size(); j++)
            if (at[m][j] == 0)
                place(m, j);  // a mask tile without its image's, after them
    }
    end = next;
    return at;
}

}  // namespace quorbel
