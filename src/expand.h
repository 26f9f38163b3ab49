// The per-pixel work: a colour index becomes its red, green and blue bytes
// through one table lookup, with no branch per pixel.
#ifndef QUORBEL_EXPAND_H
#define QUORBEL_EXPAND_H

#include <cstdint>

namespace quorbel {

// A colour's byte is the low 8 bits of its colormap entry.
struct palette {
    uint32_t packed[256];  // the bytes red, green, blue, 0 in memory order
    uint8_t red[256];
    uint8_t green[256];
    uint8_t blue[256];
};

palette makepalette(const uint16_t *red, const uint16_t *green, const uint16_t *blue);

// Writes 3 * width bytes: red, green, blue per pixel.
void expandcontig(const palette &pal, const uint8_t *indices, uint32_t width, uint8_t *rgb);

// Writes width bytes to each of the three planes.
void expandseparate(const palette &pal, const uint8_t *indices, uint32_t width,
                    uint8_t *red, uint8_t *green, uint8_t *blue);

}  // namespace quorbel

#endif
