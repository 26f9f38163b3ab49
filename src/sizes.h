// Size arithmetic on numbers that come from files. Every product and sum
// that sizes a buffer or a file is checked, so that a hostile width or
// strip height can never wrap into a small allocation.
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

constexpr uint64_t mib = uint64_t{1} << 20;
constexpr uint64_t gib = uint64_t{1} << 30;

}  // namespace quorbel

#endif
