// The output's compression scheme and its codec settings.
#ifndef QUORBEL_COMPRESSION_H
#define QUORBEL_COMPRESSION_H

#include <tiffio.h>

#include "settings.h"

namespace quorbel {

// The photometric interpretation for the effective compression: YCbCr only
// for contiguous JPEG in the RGB colour mode, since the library converts
// RGB to YCbCr for interleaved data only.
int choosephotometric(const settings &opts);

// Settles the compression settings for `in`: `compression` becomes the
// effective code (the input's when none was given, with the input's
// predictor), `predictor` is kept only for a codec that takes one (its
// row in codecs.h), and `photometric` and `samples` are chosen.
void settlecompression(TIFF *in, settings &opts);

// Sets the output's Compression, once and to its final value, then the JPEG
// quality and colour mode or the predictor. False when the library refuses
// one of them (it says why).
bool applycompression(TIFF *out, const settings &opts);

}  // namespace quorbel

#endif
