// Classic TIFF or BigTIFF for the output. Classic TIFF addresses at most
// 4 GiB, so the output is BigTIFF where it could outgrow that, and
// classic TIFF everywhere else, which every reader takes.
#ifndef QUORBEL_OUTPUTFORMAT_H
#define QUORBEL_OUTPUTFORMAT_H

#include <cstdint>

namespace quorbel {

// Whether an RGB output of width x length with `compression` (the
// effective code) must be BigTIFF. `fieldbytes` is what the carried
// fields take. Uncompressed output needs BigTIFF when its pixels, header,
// strip tables (at worst one row per strip and plane) and fields would
// reach 4 GiB; compressed output when its pixels exceed 2 GiB, since LZW
// can grow incompressible data by half again.
bool needsbigtiff(uint32_t width, uint32_t length, uint16_t compression, uint64_t fieldbytes);

}  // namespace quorbel

#endif
