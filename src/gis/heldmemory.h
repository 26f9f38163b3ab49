// What a run holds beside each image's pipeline, all through it, which
// the plan's memory estimate counts as its `held` figure.
#ifndef QUORBEL_HELDMEMORY_H
#define QUORBEL_HELDMEMORY_H

#include <cstdint>

#include "levels.h"
#include "plan.h"

namespace quorbel {

// `input` bytes of standard input held in memory, the overview builder's
// rows, the rows of an input overview's mask made from the main image's,
// the mask image's list of its spooled blocks, and with --cog every
// image's, which are all kept until the file is assembled at the end, and
// where each of their blocks goes in it, which the assembly works out.
uint64_t heldbytes(const outputplan &main, const overviewplan &overviews, uint64_t input);

// What the main image's pipeline holds beside it only on more than one
// thread: the overview builder's copy of a band.
uint64_t threadedheldbytes(const outputplan &main, const overviewplan &overviews);

}  // namespace quorbel

#endif
