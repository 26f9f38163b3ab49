/*
 * Hands out one row of colour indices per call, decoding from the library only what indices_ does
 * not already hold. open fixes the layout and sizes the buffers, and must succeed before read is
 * called. For strips, read decodes a single scanline; for tiles, it has readband fill a whole row
 * of tiles and then points into that. filled_ and first_ record what the buffer holds, and a
 * nonzero tilelength_ tells read that the input is tiled.
 */
#include "inputrows.h"

#include <algorithm>
#include <cstring>

#include "expand.h"
#include "messages.h"
#include "sizes.h"

namespace quorbel {

namespace {

// The bytes `count` indices of `bits` bits take as stored.
uint64_t storedbytes(uint64_t count, int bits) { return (mul(count, bits) + 7) / 8; }

}  // namespace

bool inputrows::open(TIFF *in, const char *name, uint32_t width, uint32_t length, int bits,
                     uint16_t fill) {
    in_ = in;
    width_ = width;
    length_ = length;
    bits_ = bits;
    fill_ = fill;
    if (TIFFIsTiled(in))
        return opentiles(name);
    // The library fills a whole scanline, which must cover every index the
    // expansion reads.
    const uint64_t size = TIFFScanlineSize64(in);
    const uint64_t rowbytes = mul(width, indexbytes());
    if (size < storedbytes(width, bits) || size > uint64_t{TIFF_TMSIZE_T_MAX} ||
        rowbytes > uint64_t{TIFF_TMSIZE_T_MAX})
        return report(name, msg_rowsize);
    // Whole-byte indices are read straight into the row of indices.
    if (bits < 8) {
        stored_ = allocatebuffer(static_cast<tmsize_t>(size));
        indices_ = allocatebuffer(static_cast<tmsize_t>(rowbytes));
    } else {
        // The library writes a whole scanline of `size` bytes here, which may be longer than the
        // row of indices, so the larger of the two is allocated.
        indices_ = allocatebuffer(static_cast<tmsize_t>(std::max(size, rowbytes)));
    }
    if ((!indices_ && rowbytes > 0) || (bits < 8 && !stored_ && size > 0))
        return report(name, msg_memory);
    return true;
}

bool inputrows::opentiles(const char *name) {
    TIFFGetField(in_, TIFFTAG_TILEWIDTH, &tilewidth_);
    TIFFGetField(in_, TIFFTAG_TILELENGTH, &tilelength_);
    const uint64_t tilerow = storedbytes(tilewidth_, bits_);
    const uint64_t tilebytes = mul(tilerow, tilelength_);
    // readband steps through a tile by the row size computed here, so it must equal the library's
    // own. A tile with several samples a pixel, for example, has longer rows and is refused.
    if (tilewidth_ == 0 || tilelength_ == 0 || TIFFTileRowSize64(in_) != tilerow ||
        TIFFTileSize64(in_) != tilebytes)
        return report(name, msg_rowsize);
    // An image shorter than one tile needs only its own rows: 40 rows in tiles of 64 take 40 rows
    // of indices.
    const uint64_t bandbytes = mul(mul(std::min(tilelength_, length_), width_), indexbytes());
    if (tilebytes > uint64_t{TIFF_TMSIZE_T_MAX} || bandbytes > uint64_t{TIFF_TMSIZE_T_MAX})
        return report(name, msg_memory);
    tilesize_ = static_cast<tmsize_t>(tilebytes);
    tilerowsize_ = static_cast<tmsize_t>(tilerow);
    tile_ = allocatebuffer(tilesize_);
    indices_ = allocatebuffer(static_cast<tmsize_t>(bandbytes));
    if (!tile_ || (!indices_ && bandbytes > 0))
        return report(name, msg_memory);
    return true;
}

bool inputrows::sparse(uint32_t block) const {
    return TIFFGetStrileOffset(in_, block) == 0 && TIFFGetStrileByteCount(in_, block) == 0;
}

void inputrows::fillindices(uint8_t *indices, uint32_t count) const {
    if (bits_ == 16) {
        const uint16_t v = fill_;
        for (uint32_t i = 0; i < count; i++)
            std::memcpy(indices + 2 * size_t{i}, &v, 2);
    } else {
        std::memset(indices, fill_, count);
    }
}

// Stored indices, starting on a byte, into indices of whole bytes.
void inputrows::convert(const uint8_t *stored, uint32_t count, uint8_t *indices) const {
    if (bits_ < 8)
        unpackindices(stored, count, bits_, indices);
    else
        std::memcpy(indices, stored, size_t{count} * indexbytes());
}

// Reads the row of tiles that starts at image row `first` into indices_,
// cutting the partial tiles at the right and bottom edges. Tiles are 16
// pixels wide or a multiple of it, so each starts on a byte.
bool inputrows::readband(uint32_t first) {
    // With 100 rows and tiles of 64, the band at row 64 has 36 rows; with 100 columns, the tile at
    // column 64 gives 36 columns.
    const uint32_t rows = std::min(tilelength_, length_ - first);
    const size_t rowbytes = size_t{width_} * indexbytes();
    for (uint32_t x = 0; x < width_; x += tilewidth_) {
        const uint32_t tile = TIFFComputeTile(in_, x, first, 0, 0);
        const uint32_t columns = std::min(tilewidth_, width_ - x);
        uint8_t *at = indices_.get() + size_t{x} * indexbytes();
        if (sparse(tile)) {
            for (uint32_t y = 0; y < rows; y++)
                fillindices(at + y * rowbytes, columns);
            continue;
        }
        if (TIFFReadEncodedTile(in_, tile, tile_.get(), tilesize_) != tilesize_)
            return false;
        // Stored rows lie tilerowsize_ apart, padding included, while rows of indices lie one
        // image row apart, so the padding is left behind.
        for (uint32_t y = 0; y < rows; y++)
            convert(tile_.get() + size_t{y} * tilerowsize_, columns, at + y * rowbytes);
    }
    return true;
}

const uint8_t *inputrows::read(uint32_t row) {
    if (tilelength_ == 0) {
        if (!(filled_ && row == first_)) {
            if (sparse(TIFFComputeStrip(in_, row, 0))) {
                fillindices(indices_.get(), width_);
                filled_ = true;
            } else if (bits_ < 8) {
                // A failed read leaves filled_ false, so asking for the same row again retries it
                // instead of returning stale indices.
                filled_ = TIFFReadScanline(in_, stored_.get(), row, 0) >= 0;
                if (filled_)
                    unpackindices(stored_.get(), width_, bits_, indices_.get());
            } else {
                filled_ = TIFFReadScanline(in_, indices_.get(), row, 0) >= 0;
            }
        }
        first_ = row;
        return filled_ ? indices_.get() : nullptr;
    }
    // Row 70 in tiles of 64 belongs to the band that starts at row 64, and its indices begin 6
    // image rows into the buffer.
    const uint32_t first = row - row % tilelength_;
    if (!(filled_ && first == first_))
        filled_ = readband(first);
    first_ = first;
    return filled_ ? indices_.get() + size_t{row - first} * width_ * indexbytes() : nullptr;
}

}  // namespace quorbel
