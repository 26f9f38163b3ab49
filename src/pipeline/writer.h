// The writer: a band's encoded blocks into the output, in order, as raw
// strips or tiles.
#ifndef QUORBEL_WRITER_H
#define QUORBEL_WRITER_H

#include <tiffio.h>

#include "band.h"
#include "outfile.h"
#include "plan.h"

namespace quorbel {

// Writes `b`'s blocks from the band's own memory, which the output file
// borrows rather than copies; false when the library refuses one or a
// write fails.
bool writeband(TIFF *out, outfile &file, const outputplan &plan, const band &b);

}  // namespace quorbel

#endif
