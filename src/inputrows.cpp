#include "inputrows.h"

#include "messages.h"

namespace quorbel {

bool inputrows::open(TIFF *in, const char *name, uint32_t width) {
    in_ = in;
    // The library fills a whole scanline, which must cover every index the
    // expansion reads.
    const uint64_t size = TIFFScanlineSize64(in);
    if (size < width || size > uint64_t{TIFF_TMSIZE_T_MAX})
        return report(name, msg_rowsize);
    buffer_ = allocatebuffer(static_cast<tmsize_t>(size));
    if (!buffer_ && size > 0)
        return report(name, msg_memory);
    return true;
}

const uint8_t *inputrows::read(uint32_t row) {
    if (filled_ && row == row_)
        return buffer_.get();
    filled_ = TIFFReadScanline(in_, buffer_.get(), row, 0) >= 0;
    row_ = row;
    return filled_ ? buffer_.get() : nullptr;
}

}  // namespace quorbel
