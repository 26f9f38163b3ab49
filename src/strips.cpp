#include "strips.h"

#include <algorithm>

#include "messages.h"

namespace quorbel {

bool outputstrips::open(TIFF *out, const char *name, uint32_t width, uint32_t length,
                        uint32_t rowsperstrip, int planarconfig) {
    out_ = out;
    planes_ = planarconfig == PLANARCONFIG_SEPARATE ? 3 : 1;
    const uint64_t rowbytes = uint64_t{width} * (4 - planes_);  // 3 or 1 samples
    if (TIFFScanlineSize64(out) != rowbytes)
        return report(name, msg_rowsize);
    rows_ = std::min(rowsperstrip, length);
    // rows_ < 2^32 and rowbytes < 3 * 2^32, so the product cannot wrap.
    const uint64_t stripbytes = rowbytes * rows_;
    if (stripbytes > uint64_t{TIFF_TMSIZE_T_MAX})
        return report(name, msg_memory);
    rowbytes_ = static_cast<size_t>(rowbytes);
    stripbytes_ = static_cast<tmsize_t>(stripbytes);
    return true;
}

bool outputstrips::allocate(const char *name) {
    for (int p = 0; p < planes_; p++) {
        planebuf_[p] = allocatebuffer(stripbytes_);
        if (!planebuf_[p] && stripbytes_ > 0)
            return report(name, msg_memory);
    }
    return true;
}

bool outputstrips::write(uint32_t firstrow, uint32_t rows) {
    const tmsize_t bytes = static_cast<tmsize_t>(rowbytes_ * rows);
    for (int p = 0; p < planes_; p++) {
        const uint32_t strip = TIFFComputeStrip(out_, firstrow, static_cast<uint16_t>(p));
        if (TIFFWriteEncodedStrip(out_, strip, planebuf_[p].get(), bytes) < 0)
            return false;
    }
    return true;
}

}  // namespace quorbel
