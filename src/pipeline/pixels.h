// One row of output samples from a row of indices, as the plan lays them
// out: red, green, blue and, with -A, alpha, packed together or one plane
// each. The alpha is the palette's, cleared where the input's mask is 0.
#ifndef QUORBEL_PIXELS_H
#define QUORBEL_PIXELS_H

#include <cstdint>

#include "expand.h"
#include "plan.h"

namespace quorbel {

constexpr int maxplanes = 4;

// `width` pixels from `indices` (plan.input.indexbytes each) into `at`,
// one pointer per plane. `maskbits`, when not null, holds the row's mask,
// a bit a pixel from the first one's on.
void expandpixels(const outputplan &plan, const palette &pal, const uint8_t *indices,
                  const uint8_t *maskbits, uint32_t width, uint8_t *const *at);

}  // namespace quorbel

#endif
