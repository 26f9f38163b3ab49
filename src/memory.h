// The memory a run takes beside the library's fixed state: the sum of the
// plan's own figures for the input handle, the bands in flight, the
// workers and the output, so that the estimate and the allocations can
// never disagree.
#ifndef QUORBEL_MEMORY_H
#define QUORBEL_MEMORY_H

#include "levels.h"
#include "plan.h"

namespace quorbel {

memoryneeds estimatememory(TIFF *in, const outputplan &plan);

// What the run holds beside each image's pipeline, all through it:
// `input` bytes of standard input held in memory, the overview builder's
// rows, the mask image's list of its spooled blocks, and with --cog every
// image's, which are all kept until the file is assembled at the end.
uint64_t heldbytes(const outputplan &main, const overviewplan &overviews, uint64_t input);

}  // namespace quorbel

#endif
