// The per-pixel work: a colour index becomes its red, green and blue bytes
// through one table lookup, with no branch per pixel. Indices of fewer
// than 8 bits are first unpacked into one byte each.
#ifndef QUORBEL_EXPAND_H
#define QUORBEL_EXPAND_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorbel {

// A colour's byte is the low 8 bits of its colormap entry. One entry per
// index: 1 << bitspersample of them.
struct palette {
    std::vector<uint32_t> packed;  // the bytes red, green, blue, 0 in memory order
    std::vector<uint8_t> red, green, blue;
    // With alpha: the bytes red, green, blue, alpha in memory order, and
    // the alpha alone; alpha is 0 at the nodata index, 255 elsewhere.
    std::vector<uint32_t> rgba;
    std::vector<uint8_t> alpha;
};

palette makepalette(uint32_t entries, const uint16_t *red, const uint16_t *green,
                    const uint16_t *blue);

// Fills the palette's alpha tables: `nodata` true makes index `index`
// transparent.
void addalpha(palette &pal, bool nodata, uint16_t index);

// Unpacks `width` indices of `bits` (1, 2 or 4) bits each, the first in
// the high bits of the first byte, into one byte each.
void unpackindices(const uint8_t *packed, uint32_t width, int bits, uint8_t *indices);

// Writes 3 * width bytes: red, green, blue per pixel. Every index must be
// below the palette's size.
template <typename index>
void expandcontig(const palette &pal, const index *indices, uint32_t width, uint8_t *rgb);

// Writes width bytes to each of the three planes.
template <typename index>
void expandseparate(const palette &pal, const index *indices, uint32_t width, uint8_t *red,
                    uint8_t *green, uint8_t *blue);

// Writes 4 * width bytes: red, green, blue, alpha per pixel, through the
// alpha tables.
template <typename index>
void expandrgba(const palette &pal, const index *indices, uint32_t width, uint8_t *rgba);

// Writes the alpha plane's `width` bytes.
template <typename index>
void expandalpha(const palette &pal, const index *indices, uint32_t width, uint8_t *alpha);

// Clears the alpha of the pixels whose bit is 0 in `bits` (a bit a pixel,
// the first in the high bit; pixel x's alpha at alpha[x * stride]).
void applymask(const uint8_t *bits, uint32_t width, uint8_t *alpha, size_t stride);

}  // namespace quorbel

#endif
