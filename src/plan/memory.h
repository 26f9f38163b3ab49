// The memory a run takes: the sum of the plan's own figures for the input
// handle, the bands in flight, the workers and the output, so that the
// estimate and the allocations can never disagree, beside the process's
// own (processmemory.h).
#ifndef QUORBEL_MEMORY_H
#define QUORBEL_MEMORY_H

#include "plan.h"

namespace quorbel {

memoryneeds estimatememory(TIFF *in, const outputplan &plan);

}  // namespace quorbel

#endif
