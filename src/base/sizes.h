// Size arithmetic on numbers that come from files. Every product and sum
// that sizes a buffer or a file is checked, so that a hostile width or
// strip height can never wrap into a small allocation. And the sizes of
// the tool's own buffers, each decided once, here.
#ifndef QUORBEL_SIZES_H
#define QUORBEL_SIZES_H

#include <cstdint>

namespace quorbel {

constexpr uint64_t nosize = UINT64_MAX;  // a size that overflowed: larger than any limit

// a * b, or nosize when the product does not fit 64 bits.
inline uint64_t mul(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? nosize : out;
}

// a + b, or nosize when the sum does not fit (nosize absorbs).
inline uint64_t add(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? nosize : out;
}

// a / b rounded up; b must not be 0.
inline uint64_t ceildiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The bytes of a row of `pixels` pixels at a bit a pixel, the first in the
// high bit and the last byte padded: a row of a mask.
inline uint64_t bitrowbytes(uint64_t pixels) { return pixels / 8 + (pixels % 8 != 0); }

// Bit `x` of a row of bits, the first pixel in the highest bit; and the
// same set on or off.
inline bool bitat(const uint8_t *bits, uint64_t x) { return bits[x >> 3] & (0x80 >> (x & 7)); }

inline void setbit(uint8_t *bits, uint64_t x, bool on) {
    const uint8_t b = static_cast<uint8_t>(0x80 >> (x & 7));
    bits[x >> 3] = static_cast<uint8_t>(on ? bits[x >> 3] | b : bits[x >> 3] & ~b);
}

constexpr uint64_t mib = uint64_t{1} << 20;
constexpr uint64_t gib = uint64_t{1} << 30;

constexpr uint64_t writebuffersize = mib;  // the output file's own buffer
constexpr uint64_t readbuffersize = mib;   // the input file's read-ahead
// What the library keeps in memory per strip or tile of a table: a 64-bit
// offset and a 64-bit byte count.
constexpr uint64_t memorytableentry = 16;
// Beside them, the array in the file's form that the library encodes as
// it writes a directory, or decodes as it reads one back: up to 8 bytes a
// block.
constexpr uint64_t filetableentry = 8;

// The bytes of a TIFF's header: byte order, version and the first
// directory's offset, of 4 bytes in a classic TIFF and 8 in a BigTIFF.
constexpr uint64_t classicheaderbytes = 8, bigheaderbytes = 16;
inline uint64_t headerbytes(bool bigtiff) { return bigtiff ? bigheaderbytes : classicheaderbytes; }

}  // namespace quorbel

#endif
