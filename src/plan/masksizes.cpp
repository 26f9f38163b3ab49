/*
 * Derives the mask's buffer sizes from the plan alone; the spill's total follows from its row
 * count, so the two must change together.
 */
#include "masksizes.h"

#include <algorithm>

#include "sizes.h"

namespace quorbel {

namespace {

constexpr uint64_t spillchunk = mib;  // the mask's rows decoded at a time

}  // namespace

uint32_t maskspillrows(const outputplan &plan) {
    // Kept above zero because it divides the chunk below.
    const uint64_t rowbytes = std::max<uint64_t>(plan.masklayout.indexrowbytes, 1);
    // Rows of 3000 bytes give 349 at a time; a row over 1 MiB divides to 0 and is raised to 1. The
    // inner max keeps clamp's bounds in order when the length is 0.
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(spillchunk / rowbytes, 1, std::max<uint32_t>(plan.length, 1)));
}

uint64_t maskspillbytes(const outputplan &plan) {
    const inputlayout &l = plan.masklayout;
    const uint64_t rows = maskspillrows(plan);
    uint64_t bytes = add(l.readerbytes(), add(plan.masklargest, mul(l.blocks, memorytableentry)));
    // Each row counts twice, as decoded indices and as mask bits.
    return add(bytes, mul(rows, add(l.indexrowbytes, plan.maskrowbytes)));
}

uint64_t maskblockrowbytes(const outputplan &plan) { return bitrowbytes(plan.blockwidth()); }

uint64_t maskblockbytes(const outputplan &plan) {
    return mul(maskblockrowbytes(plan), plan.blockrows);
}

}  // namespace quorbel
