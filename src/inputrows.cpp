#include "inputrows.h"

#include <algorithm>
#include <cstring>

#include "messages.h"
#include "sizes.h"

namespace quorbel {

bool inputrows::open(TIFF *in, const char *name, uint32_t width, uint32_t length) {
    in_ = in;
    width_ = width;
    length_ = length;
    if (TIFFIsTiled(in))
        return opentiles(name);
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

bool inputrows::opentiles(const char *name) {
    TIFFGetField(in_, TIFFTAG_TILEWIDTH, &tilewidth_);
    TIFFGetField(in_, TIFFTAG_TILELENGTH, &tilelength_);
    // One byte per pixel: a tile is tilewidth x tilelength bytes, and a
    // row of tiles, cut to the image's width, tilelength x width bytes.
    const uint64_t tilebytes = mul(tilewidth_, tilelength_);
    if (tilewidth_ == 0 || tilelength_ == 0 || TIFFTileRowSize64(in_) != tilewidth_ ||
        TIFFTileSize64(in_) != tilebytes)
        return report(name, msg_rowsize);
    const uint64_t bandbytes = mul(std::min(tilelength_, length_), width_);
    if (tilebytes > uint64_t{TIFF_TMSIZE_T_MAX} || bandbytes > uint64_t{TIFF_TMSIZE_T_MAX})
        return report(name, msg_memory);
    tilesize_ = static_cast<tmsize_t>(tilebytes);
    tile_ = allocatebuffer(tilesize_);
    buffer_ = allocatebuffer(static_cast<tmsize_t>(bandbytes));
    if (!tile_ || (!buffer_ && bandbytes > 0))
        return report(name, msg_memory);
    return true;
}

// Reads the row of tiles that starts at image row `first` into buffer_,
// cutting the partial tiles at the right and bottom edges.
bool inputrows::readband(uint32_t first) {
    const uint32_t rows = std::min(tilelength_, length_ - first);
    for (uint32_t x = 0; x < width_; x += tilewidth_) {
        const uint32_t tile = TIFFComputeTile(in_, x, first, 0, 0);
        if (TIFFReadEncodedTile(in_, tile, tile_.get(), tilesize_) != tilesize_)
            return false;
        const uint32_t columns = std::min(tilewidth_, width_ - x);
        for (uint32_t y = 0; y < rows; y++)
            std::memcpy(buffer_.get() + size_t{y} * width_ + x,
                        tile_.get() + size_t{y} * tilewidth_, columns);
    }
    return true;
}

const uint8_t *inputrows::read(uint32_t row) {
    if (tilelength_ == 0) {
        if (!(filled_ && row == first_))
            filled_ = TIFFReadScanline(in_, buffer_.get(), row, 0) >= 0;
        first_ = row;
        return filled_ ? buffer_.get() : nullptr;
    }
    const uint32_t first = row - row % tilelength_;
    if (!(filled_ && first == first_))
        filled_ = readband(first);
    first_ = first;
    return filled_ ? buffer_.get() + size_t{row - first} * width_ : nullptr;
}

}  // namespace quorbel
