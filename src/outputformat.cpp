#include "outputformat.h"

#include <tiff.h>

namespace quorbel {

namespace {

constexpr uint64_t gib = uint64_t{1} << 30;
constexpr uint64_t header = 8;
constexpr uint64_t directory = 4096;  // the output's own fields, generously

}  // namespace

bool needsbigtiff(uint32_t width, uint32_t length, uint16_t compression, uint64_t fieldbytes) {
    // width * length cannot wrap, three times it could; above 2 Gi pixels
    // either kind of output needs BigTIFF.
    const uint64_t area = uint64_t{width} * length;
    if (area > 2 * gib)
        return true;
    const uint64_t pixels = 3 * area;
    if (compression != COMPRESSION_NONE)
        return pixels > 2 * gib;
    const uint64_t striptables = 3 * uint64_t{length} * 8;  // offset and count, 4 bytes each
    return pixels + header + striptables + directory + fieldbytes >= 4 * gib;
}

}  // namespace quorbel
