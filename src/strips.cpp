/*
 * Holds the strip being filled, one buffer per plane. The calls go in the order open, allocate,
 * then filling rows and write for each strip, since each uses the sizes or buffers of the one
 * before.
 */
#include "strips.h"

#include <algorithm>

#include "sizes.h"

namespace quorbel {

bool outputstrips::open(uint32_t width, uint32_t length, uint32_t rowsperstrip, int planes) {
    planes_ = planes;
    rows_ = std::min(rowsperstrip, length);
    // A single plane interleaves 3 bytes a pixel, separate planes take 1 each: a width of 100
    // gives rows of 300 or 100 bytes.
    const uint64_t rowbytes = mul(width, planes == 1 ? 3 : 1);
    const uint64_t stripbytes = mul(rowbytes, rows_);
    // An overflowed product is nosize, which this refuses as well.
    if (stripbytes > uint64_t{TIFF_TMSIZE_T_MAX})
        return false;
    rowbytes_ = static_cast<size_t>(rowbytes);
    stripbytes_ = static_cast<tmsize_t>(stripbytes);
    return true;
}

bool outputstrips::allocate() {
    for (int p = 0; p < planes_; p++) {
        planebuf_[p] = allocatebuffer(stripbytes_);
        if (!planebuf_[p] && stripbytes_ > 0)
            return false;
    }
    return true;
}

bool outputstrips::write(TIFF *out, uint32_t firstrow, uint32_t rows) {
    // rows <= rows_, so this is at most the checked strip size.
    const tmsize_t bytes = static_cast<tmsize_t>(rowbytes_ * rows);
    for (int p = 0; p < planes_; p++) {
        const uint32_t strip = TIFFComputeStrip(out, firstrow, static_cast<uint16_t>(p));
        if (TIFFWriteEncodedStrip(out, strip, planebuf_[p].get(), bytes) < 0)
            return false;
    }
    return true;
}

}  // namespace quorbel
