// The sizes of the output's transparency, which the plan's memory estimate
// and the code that allocates them share: the input's mask as it is read
// into its file of bits, and the blocks of the output's mask image.
#ifndef QUORBEL_MASKSIZES_H
#define QUORBEL_MASKSIZES_H

#include <cstdint>

#include "plan.h"

namespace quorbel {

// The rows of the input's mask decoded at a time, as it is read into its
// file of bits.
uint32_t maskspillrows(const outputplan &plan);

// The memory that reading the input's mask into its file takes beside
// the input handle: the reader's buffers and tables, and the rows decoded
// at a time.
uint64_t maskspillbytes(const outputplan &plan);

// The bytes of one row of a block of the mask image: a bit a pixel of a
// tile's width, or of the image's in strips.
uint64_t maskblockrowbytes(const outputplan &plan);

// The bytes of one block of the mask image, uncompressed.
uint64_t maskblockbytes(const outputplan &plan);

}  // namespace quorbel

#endif
