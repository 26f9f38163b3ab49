// The fields of a mask image, in the form GDAL writes: a directory after
// its image with NewSubfileType 4, PhotometricInterpretation 4
// (transparency mask), one bit a pixel, Deflate, and the image's strips
// or tiles.
#ifndef QUORBEL_MASKFIELDS_H
#define QUORBEL_MASKFIELDS_H

#include <tiffio.h>

#include "outputfields.h"

namespace quorbel {

// The fields of the mask image of the image of `image`'s fields.
outputfields maskfields(const outputfields &image);

// Sets a mask image's fields (outputfields.mask); false when the library
// refuses one.
bool setmaskfields(TIFF *out, const outputfields &fields);

}  // namespace quorbel

#endif
