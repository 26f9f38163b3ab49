// The output's compression scheme and its codec settings.
#ifndef QUORBEL_COMPRESSION_H
#define QUORBEL_COMPRESSION_H

#include <tiffio.h>

#include "settings.h"

namespace quorbel {

// Sets the output's Compression when one was given (otherwise reads the
// input's, which the carry-over already copied, into opts.compression),
// then the JPEG quality and colour mode or the predictor, and chooses
// opts.photometric. Refusals are reported by the library itself.
void applycompression(TIFF *in, TIFF *out, settings &opts);

// The photometric interpretation for the effective compression: YCbCr only
// for contiguous JPEG in the RGB colour mode, since the library converts
// RGB to YCbCr for interleaved data only.
int choosephotometric(const settings &opts);

}  // namespace quorbel

#endif
