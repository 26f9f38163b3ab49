#include "expand.h"

#include <cstring>

namespace quorbel {

palette makepalette(uint32_t entries, const uint16_t *red, const uint16_t *green,
                    const uint16_t *blue) {
    palette pal;
    pal.packed.resize(entries);
    pal.red.resize(entries);
    pal.green.resize(entries);
    pal.blue.resize(entries);
    for (uint32_t i = 0; i < entries; i++) {
        pal.red[i] = static_cast<uint8_t>(red[i]);
        pal.green[i] = static_cast<uint8_t>(green[i]);
        pal.blue[i] = static_cast<uint8_t>(blue[i]);
        const uint8_t bytes[4] = {pal.red[i], pal.green[i], pal.blue[i], 0};
        std::memcpy(&pal.packed[i], bytes, 4);
    }
    return pal;
}

void addalpha(palette &pal, bool nodata, uint16_t index) {
    const size_t entries = pal.packed.size();
    pal.alpha.assign(entries, 255);
    if (nodata && index < entries)
        pal.alpha[index] = 0;
    pal.rgba.resize(entries);
    for (size_t i = 0; i < entries; i++) {
        const uint8_t bytes[4] = {pal.red[i], pal.green[i], pal.blue[i], pal.alpha[i]};
        std::memcpy(&pal.rgba[i], bytes, 4);
    }
}

void unpackindices(const uint8_t *packed, uint32_t width, int bits, uint8_t *indices) {
    const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1);
    // A byte at a time, its indices from the high bits down; the last byte
    // may hold fewer than it has room for.
    for (uint32_t x = 0; x < width; packed++)
        for (int shift = 8 - bits; shift >= 0 && x < width; shift -= bits)
            indices[x++] = static_cast<uint8_t>(*packed >> shift) & mask;
}

template <typename index>
void expandcontig(const palette &pal, const index *indices, uint32_t width, uint8_t *rgb) {
    if (width == 0)
        return;
    // Four-byte stores, each overlapping the next pixel's first byte; the
    // last pixel is stored bytewise so nothing lands past 3 * width.
    const uint32_t *packed = pal.packed.data();
    const uint32_t last = width - 1;
    for (uint32_t x = 0; x < last; x++)
        std::memcpy(rgb + 3 * size_t{x}, &packed[indices[x]], 4);
    const index i = indices[last];
    uint8_t *p = rgb + 3 * size_t{last};
    p[0] = pal.red[i];
    p[1] = pal.green[i];
    p[2] = pal.blue[i];
}

// Four pixels' samples of one plane, as the bytes of one word: byte `k` of
// each packed entry, in memory order.
inline uint32_t planeword(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, int k) {
    const int shift = 8 * k;
    return (p0 >> shift & 0xff) | (p1 >> shift & 0xff) << 8 | (p2 >> shift & 0xff) << 16 |
           (p3 >> shift & 0xff) << 24;
}

template <typename index>
void expandseparate(const palette &pal, const index *indices, uint32_t width, uint8_t *red,
                    uint8_t *green, uint8_t *blue) {
    uint32_t x = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four pixels at a time: one lookup each in the packed table, and one
    // four-byte store a plane, where a lookup and a store a sample took
    // twice the time.
    const uint32_t *packed = pal.packed.data();
    for (; x + 4 <= width; x += 4) {
        const uint32_t p0 = packed[indices[x]], p1 = packed[indices[x + 1]],
                       p2 = packed[indices[x + 2]], p3 = packed[indices[x + 3]];
        const uint32_t r = planeword(p0, p1, p2, p3, 0), g = planeword(p0, p1, p2, p3, 1),
                       b = planeword(p0, p1, p2, p3, 2);
        std::memcpy(red + x, &r, 4);
        std::memcpy(green + x, &g, 4);
        std::memcpy(blue + x, &b, 4);
    }
#endif
    const uint8_t *r = pal.red.data(), *g = pal.green.data(), *b = pal.blue.data();
    for (; x < width; x++) {
        const index i = indices[x];
        red[x] = r[i];
        green[x] = g[i];
        blue[x] = b[i];
    }
}

template <typename index>
void expandrgba(const palette &pal, const index *indices, uint32_t width, uint8_t *rgba) {
    const uint32_t *packed = pal.rgba.data();
    for (uint32_t x = 0; x < width; x++)
        std::memcpy(rgba + 4 * size_t{x}, &packed[indices[x]], 4);
}

template <typename index>
void expandalpha(const palette &pal, const index *indices, uint32_t width, uint8_t *alpha) {
    const uint8_t *a = pal.alpha.data();
    for (uint32_t x = 0; x < width; x++)
        alpha[x] = a[indices[x]];
}

void applymask(const uint8_t *bits, uint32_t width, uint8_t *alpha, size_t stride) {
    for (uint32_t x = 0; x < width; x++)
        if (!(bits[x >> 3] & (0x80 >> (x & 7))))
            alpha[x * stride] = 0;
}

template void expandrgba(const palette &, const uint8_t *, uint32_t, uint8_t *);
template void expandrgba(const palette &, const uint16_t *, uint32_t, uint8_t *);
template void expandalpha(const palette &, const uint8_t *, uint32_t, uint8_t *);
template void expandalpha(const palette &, const uint16_t *, uint32_t, uint8_t *);
template void expandcontig(const palette &, const uint8_t *, uint32_t, uint8_t *);
template void expandcontig(const palette &, const uint16_t *, uint32_t, uint8_t *);
template void expandseparate(const palette &, const uint8_t *, uint32_t, uint8_t *, uint8_t *,
                             uint8_t *);
template void expandseparate(const palette &, const uint16_t *, uint32_t, uint8_t *, uint8_t *,
                             uint8_t *);

}  // namespace quorbel
