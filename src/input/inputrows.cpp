#include "inputrows.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "expand.h"
#include "messages.h"
#include "scratchfile.h"
#include "wholeio.h"

namespace quorbel {

bool inputrows::open(TIFF *in, const char *name, const inputlayout &layout, uint16_t fill) {
    in_ = in;
    layout_ = layout;
    fill_ = fill;
    tilerowread_ = false;
    uint16_t compression = COMPRESSION_NONE, fillorder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(in, TIFFTAG_FILLORDER, &fillorder);
    storedasis_ = !layout.tiled && compression == COMPRESSION_NONE &&
                  fillorder == FILLORDER_MSB2LSB &&
                  (layout.bits == 8 || (layout.bits == 16 && !TIFFIsByteSwapped(in))) &&
                  layout.scanlinebytes == layout.indexrowbytes;
    if (layout.tiled) {
        stored_ = allocatebuffer(static_cast<tmsize_t>(layout.tilebytes));
        const uint64_t band = layout.indexrowbytes * std::min(layout.blockrows, layout.length);
        tilerow_ = allocatebuffer(static_cast<tmsize_t>(band));
        if (!stored_ || (!tilerow_ && band > 0))
            return report(name, msg_memory);
        return true;
    }
    stored_ = allocatebuffer(static_cast<tmsize_t>(layout.readerbytes()));
    if (!stored_ && layout.readerbytes() > 0)
        return report(name, msg_memory);
    return true;
}

bool inputrows::sparse(uint32_t block) const {
    return TIFFGetStrileOffset(in_, block) == 0 && TIFFGetStrileByteCount(in_, block) == 0;
}

void inputrows::fillindices(uint8_t *indices, uint32_t count) const {
    if (layout_.bits == 16) {
        const uint16_t v = fill_;
        for (uint32_t i = 0; i < count; i++)
            std::memcpy(indices + 2 * size_t{i}, &v, 2);
    } else {
        std::memset(indices, fill_, count);
    }
}

// Stored indices, starting on a byte, into indices of whole bytes.
void inputrows::convert(const uint8_t *stored, uint32_t count, uint8_t *indices) const {
    if (layout_.bits < 8)
        unpackindices(stored, count, layout_.bits, indices);
    else
        std::memcpy(indices, stored, count * layout_.indexbytes);
}

bool inputrows::readstriprow(uint32_t row, uint8_t *indices) {
    if (sparse(TIFFComputeStrip(in_, row, 0))) {
        fillindices(indices, layout_.width);
        return true;
    }
    // Whole-byte indices that fill the scanline exactly are read in place.
    if (layout_.bits >= 8 && layout_.scanlinebytes == layout_.indexrowbytes)
        return TIFFReadScanline(in_, indices, row, 0) >= 0;
    if (TIFFReadScanline(in_, stored_.get(), row, 0) < 0)
        return false;
    convert(stored_.get(), layout_.width, indices);
    return true;
}

// Decodes the row of tiles that starts at image row `first` into
// tilerow_, cutting the partial tiles at the right and bottom edges. Tiles
// are 16 pixels wide or a multiple of it, so each starts on a byte.
bool inputrows::readtilerow(uint32_t first) {
    tilerowread_ = false;
    const uint32_t rows = std::min(layout_.blockrows, layout_.length - first);
    const size_t rowbytes = layout_.indexrowbytes;
    const tmsize_t tilesize = static_cast<tmsize_t>(layout_.tilebytes);
    for (uint32_t x = 0; x < layout_.width; x += layout_.tilewidth) {
        const uint32_t tile = TIFFComputeTile(in_, x, first, 0, 0);
        const uint32_t columns = std::min(layout_.tilewidth, layout_.width - x);
        uint8_t *at = tilerow_.get() + x * layout_.indexbytes;
        if (sparse(tile)) {
            for (uint32_t y = 0; y < rows; y++)
                fillindices(at + y * rowbytes, columns);
            continue;
        }
        if (TIFFReadEncodedTile(in_, tile, stored_.get(), tilesize) != tilesize)
            return false;
        for (uint32_t y = 0; y < rows; y++)
            convert(stored_.get() + y * layout_.tilerowbytes, columns, at + y * rowbytes);
    }
    tilerowread_ = true;
    tilerowfirst_ = first;
    return true;
}

// Strips wholly within the rows asked for are decoded whole, straight into
// place (uncompressed ones are then read in one go, with no copy); the
// strips at either end that the rows only cut into, row by row.
bool inputrows::readstrips(uint32_t first, uint32_t count, uint8_t *indices) {
    const uint32_t end = first + count;
    const uint32_t blockrows = layout_.blockrows;
    const size_t rowbytes = layout_.indexrowbytes;
    uint32_t row = first;
    while (row < end) {
        const uint32_t start = row - row % blockrows;
        const uint32_t stop =
            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + blockrows, layout_.length));
        uint8_t *at = indices + size_t{row - first} * rowbytes;
        const uint32_t strip = TIFFComputeStrip(in_, row, 0);
        if (row == start && stop <= end && storedasis_) {
            uint32_t through = start;
            if (!readstored(strip, end, at, through))
                return false;
            if (through != start) {
                row = through;
                continue;
            }
        }
        if (row == start && stop <= end && !sparse(strip)) {
            const tmsize_t bytes = static_cast<tmsize_t>(size_t{stop - start} * rowbytes);
            if (TIFFReadEncodedStrip(in_, strip, at, bytes) != bytes)
                return false;
            row = stop;
            continue;
        }
        if (!readstriprow(row, at))
            return false;
        row++;
    }
    return true;
}

// Whether the strip holds exactly its rows of indices as they are handed
// on, uncompressed.
bool inputrows::asis(uint32_t strip, uint64_t bytes) const {
    return TIFFGetStrileOffset(in_, strip) != 0 && TIFFGetStrileByteCount(in_, strip) == bytes;
}

// Reads the run of whole strips from `strip` on that lie one after another
// in the file and end by row `end`, straight into `indices` with one read,
// and sets `through` to the row after it: the strip's first row when the
// run is empty (the strip is not as it is handed on). False when the read
// fails.
bool inputrows::readstored(uint32_t strip, uint32_t end, uint8_t *indices, uint32_t &through) {
    const uint32_t blockrows = layout_.blockrows;
    const uint64_t full = uint64_t{blockrows} * layout_.indexrowbytes;
    const uint32_t first = strip * blockrows;
    uint32_t row = first;
    uint32_t s = strip;
    uint64_t bytes = 0;
    while (row < end) {
        const uint32_t stop =
            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{row} + blockrows, layout_.length));
        const uint64_t size = uint64_t{stop - row} * layout_.indexrowbytes;
        if (stop > end || !asis(s, size) ||
            TIFFGetStrileOffset(in_, s) != TIFFGetStrileOffset(in_, strip) + bytes)
            break;
        bytes += size;
        row = stop;
        s++;
        if (size != full)
            break;
    }
    through = first;
    if (bytes == 0)
        return true;
    const thandle_t file = TIFFClientdata(in_);
    const toff_t offset = TIFFGetStrileOffset(in_, strip);
    if (TIFFGetSeekProc(in_)(file, offset, SEEK_SET) != offset ||
        TIFFGetReadProc(in_)(file, indices, static_cast<tmsize_t>(bytes)) !=
            static_cast<tmsize_t>(bytes))
        return false;
    through = row;
    return true;
}

bool inputrows::openspill(int fd, const inputlayout &layout) {
    in_ = nullptr;
    spill_ = fd;
    layout_ = layout;
    return true;
}

bool inputrows::readspill(uint32_t first, uint32_t count, uint8_t *indices) {
    return readall(spill_, indices, size_t{count} * layout_.indexrowbytes,
                   uint64_t{first} * layout_.indexrowbytes);
}

bool inputrows::read(uint32_t first, uint32_t count, uint8_t *indices) {
    if (spill_ >= 0)
        return readspill(first, count, indices);
    // Whole-byte indices that fill the scanline exactly decode in place.
    if (!layout_.tiled && layout_.bits >= 8 && layout_.scanlinebytes == layout_.indexrowbytes)
        return readstrips(first, count, indices);
    const size_t rowbytes = layout_.indexrowbytes;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t row = first + i;
        uint8_t *at = indices + i * rowbytes;
        if (!layout_.tiled) {
            if (!readstriprow(row, at))
                return false;
            continue;
        }
        const uint32_t start = row - row % layout_.blockrows;
        if (!(tilerowread_ && start == tilerowfirst_) && !readtilerow(start))
            return false;
        std::memcpy(at, tilerow_.get() + (row - start) * rowbytes, rowbytes);
    }
    return true;
}

}  // namespace quorbel
