// Carrying descriptive and geometry fields from the input to the output.
#ifndef QUORBEL_CARRYTAGS_H
#define QUORBEL_CARRYTAGS_H

#include <tiffio.h>

#include <cstddef>
#include <cstdint>

namespace quorbel {

constexpr uint16_t wholearray = 0xFFFF;  // count code: the field's whole array
constexpr uint16_t counted = 0xFFFE;     // count code: a count, then the values

struct tagrow {
    uint16_t tag;
    uint16_t count;  // 1 one value or text, 2 a pair, wholearray, counted
    TIFFDataType type;
};

extern const tagrow tags[];
extern const size_t ntags;

// Copies every field of `tags` that the input has to the output, in table
// order. Fields the output refuses are left out; the library reports them.
void carrytags(TIFF *in, TIFF *out);

// Whether a YCbCrSubsampling pair is one TIFF allows and the JPEG codec
// takes: factors 1, 2 or 4, the vertical no larger than the horizontal,
// and no more than 8 luma blocks to a unit. Others are not carried, so
// that the output keeps the default.
bool subsamplingok(uint16_t horizontal, uint16_t vertical);

// About how many bytes the carried fields of the input take in a file.
uint64_t carriedbytes(TIFF *in);

}  // namespace quorbel

#endif
