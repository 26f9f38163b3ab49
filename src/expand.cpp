/*
 * Turns rows of byte-wide palette indices into RGB, interleaved or in three planes, by lookup in
 * the tables makepalette fills; with 256 entries per table, no index can fall outside.
 */
#include "expand.h"

#include <cstring>

namespace quorbel {

palette makepalette(const uint16_t *red, const uint16_t *green, const uint16_t *blue) {
    palette pal;
    for (int i = 0; i < 256; i++) {
        // The cast drops the high byte: an entry of 0x1234 becomes 0x34.
        pal.red[i] = static_cast<uint8_t>(red[i]);
        pal.green[i] = static_cast<uint8_t>(green[i]);
        pal.blue[i] = static_cast<uint8_t>(blue[i]);
        const uint8_t bytes[4] = {pal.red[i], pal.green[i], pal.blue[i], 0};
        std::memcpy(&pal.packed[i], bytes, 4);
    }
    return pal;
}

void expandcontig(const palette &pal, const uint8_t *indices, uint32_t width, uint8_t *rgb) {
    // Without this, width - 1 would wrap around to 4294967295.
    if (width == 0)
        return;
    // Four-byte stores, each overlapping the next pixel's first byte; the
    // last pixel is stored bytewise so nothing lands past 3 * width.
    const uint32_t last = width - 1;
    // With width 2, pixel 0 writes bytes 0 to 3 and the bytewise store then rewrites 3 to 5.
    for (uint32_t x = 0; x < last; x++)
        std::memcpy(rgb + 3 * size_t{x}, &pal.packed[indices[x]], 4);
    const uint8_t i = indices[last];
    uint8_t *p = rgb + 3 * size_t{last};
    p[0] = pal.red[i];
    p[1] = pal.green[i];
    p[2] = pal.blue[i];
}

void expandseparate(const palette &pal, const uint8_t *indices, uint32_t width,
                    uint8_t *red, uint8_t *green, uint8_t *blue) {
    for (uint32_t x = 0; x < width; x++) {
        const uint8_t i = indices[x];
        red[x] = pal.red[i];
        green[x] = pal.green[i];
        blue[x] = pal.blue[i];
    }
}

}  // namespace quorbel
