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

// How the fields go. For an expanded page, as they fit an RGB image of
// unsigned bytes: SampleFormat only as 1, a YCbCrSubsampling only where
// JPEG can use it, GDAL_METADATA with the dataset's items alone and
// GDAL_NODATA not at all. For a page copied unchanged, each as it is.
enum class carrymode { expanded, copied };

// Copies every field of `tags` that the input has to the output, in table
// order, then GDAL's fields as `mode` says. Fields the output refuses are
// left out; the library reports them.
void carrytags(TIFF *in, TIFF *out, carrymode mode = carrymode::expanded);

// Gives the output page number `page` of `pages` (counted from 0), where
// the input has a PageNumber and the numbers fit its 16 bits.
void renumberpage(TIFF *in, TIFF *out, uint32_t page, uint32_t pages);

// Whether a YCbCrSubsampling pair is one TIFF allows and the JPEG codec
// takes: factors 1, 2 or 4, the vertical no larger than the horizontal,
// and no more than 8 luma blocks to a unit. Others are not carried, so
// that the output keeps the default.
bool subsamplingok(uint16_t horizontal, uint16_t vertical);

// About how many bytes the carried fields of the input take in a file.
uint64_t carriedbytes(TIFF *in);

}  // namespace quorbel

#endif
