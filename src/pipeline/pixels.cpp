/*
 * Expands one row of palette indices into samples: expandpixels picks the index type, then
 * expandtyped the layout, packed or one plane each.
 */
#include "pixels.h"

namespace quorbel {

namespace {

template <typename index>
void expandtyped(const outputplan &plan, const palette &pal, const index *indices,
                 const uint8_t *maskbits, uint32_t width, uint8_t *const *at) {
    const bool alpha = plan.opts.samples == 4;
    if (plan.planes == 1) {
        if (!alpha) {
            expandcontig(pal, indices, width, at[0]);
            return;
        }
        expandrgba(pal, indices, width, at[0]);
        // The mask goes on after the expansion, which would otherwise write the palette's alpha
        // over it. Alpha is each pixel's fourth byte, so pixel 2's is at 3 + 2 * 4 = 11.
        if (maskbits)
            applymask(maskbits, width, at[0] + 3, 4);
        return;
    }
    expandseparate(pal, indices, width, at[0], at[1], at[2]);
    if (!alpha)
        return;
    expandalpha(pal, indices, width, at[3]);
    if (maskbits)
        applymask(maskbits, width, at[3], 1);
}

}  // namespace

void expandpixels(const outputplan &plan, const palette &pal, const uint8_t *indices,
                  const uint8_t *maskbits, uint32_t width, uint8_t *const *at) {
    if (plan.input.indexbytes == 2)
        expandtyped(plan, pal, reinterpret_cast<const uint16_t *>(indices), maskbits, width, at);
    else
        expandtyped(plan, pal, indices, maskbits, width, at);
}

}  // namespace quorbel
