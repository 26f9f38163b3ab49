// Where a Cloud Optimized GeoTIFF's parts go, worked out from the sizes
// alone (cog.h assembles the file): GDAL's structural metadata block, and
// the place of every spooled block.
#ifndef QUORBEL_COGLAYOUT_H
#define QUORBEL_COGLAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace quorbel {

// A block an image's spool keeps: its number in the image, and where its
// encoded bytes are in the spool's file.
struct spooledblock {
    uint32_t number;
    uint64_t offset;
    uint64_t bytes;
};

// One image as the layout sees it: its blocks in the order made, and the
// index of its mask image among the images; -1: none.
struct layoutimage {
    const std::vector<spooledblock> *blocks;
    int mask = -1;
};

// Where each image's blocks go, per image and per block.
using placement = std::vector<std::vector<uint64_t>>;

// GDAL's structural metadata, right after the header of `headerbytes`,
// byte for byte as GDAL's COG driver writes it, the space included: GDAL's
// reader then shows LAYOUT=COG, and may take each tile's size from its
// leader and find a mask's tile right after its image's (`masks`: a mask
// image follows). A zero byte after it starts the first directory on a
// word boundary.
std::string structuralblock(uint64_t headerbytes, bool masks);

// Where each block's bytes go, from `start` on, in the images' reverse
// order (smallest first, mask images left to their image) and each
// image's blocks in the order made, each after its leader of `frame` / 2
// bytes and before its trailer; a mask image's block right after its
// image's block of the same number, the first plane's when planes are
// separate. `end`: where the last block's frame ends.
placement placetiles(const std::vector<layoutimage> &images, uint64_t start, uint64_t frame,
                     uint64_t &end);

}  // namespace quorbel

#endif
