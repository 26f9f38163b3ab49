// One band of the image on its way through the pipeline: the reader fills
// its indices, a worker makes its blocks, the writer writes them. A band's
// memory is reused by the bands after it.
#ifndef QUORBEL_BAND_H
#define QUORBEL_BAND_H

#include <cstdint>
#include <vector>

#include "settings.h"

namespace quorbel {

struct band {
    uint64_t number = 0;
    int status = status_ok;        // the first failure on its way
    std::vector<uint8_t> indices;  // its rows of indices, as the reader hands them on
    // Its encoded blocks (strips, or tiles), block by block and, within a
    // block, plane by plane.
    std::vector<std::vector<uint8_t>> blocks;
    // The input mask's rows, a bit a pixel, when it has one (mask.h).
    std::vector<uint8_t> mask;
    // The output's mask image: its encoded strips or tiles, in order.
    std::vector<std::vector<uint8_t>> maskblocks;
};

}  // namespace quorbel

#endif
