/*
 * Makes the one-bit mask image that goes with a band: a band's indices, and the input mask's bits
 * where it has them, become encoded strips or tiles in its maskblocks. setup must succeed before
 * make, since it sizes the scratch buffer and opens the encoders. make then cuts the band into
 * blocks; each is packed row by row into that one scratch buffer and encoded before the next
 * overwrites it.
 */
#include "maskbits.h"

#include <algorithm>
#include <cstring>

#include "masksizes.h"
#include "messages.h"
#include "sizes.h"
#include "wholeio.h"

namespace quorbel {

bool readmaskrows(int fd, const outputplan &plan, uint32_t first, uint32_t count, uint8_t *bits) {
    // Rows lie back to back from the start of the file: with 13-byte rows, first 4 and count 2
    // read 26 bytes at offset 52.
    return readall(fd, bits, size_t{count} * plan.maskrowbytes,
                   uint64_t{first} * plan.maskrowbytes);
}

bool maskmaker::setup(TIFF *in, const char *outname) {
    scratch_.resize(static_cast<size_t>(maskblockbytes(plan_)));
    outputfields full{&plan_.opts, plan_.width, plan_.blockrows, plan_.blockrows, nullptr, 0};
    full.mask = true;
    full.carry = false;
    if (plan_.tiled) {
        full.width = plan_.tilewidth;
        full.rowsperstrip = 0;
        full.tilewidth = plan_.tilewidth;
        full.tilelength = plan_.blockrows;
    }
    const uint32_t lastrows = plan_.lastblockrows();
    outputfields last = full;
    last.length = last.rowsperstrip = lastrows;
    // A shorter final strip needs an encoder opened for its own row count; tiles are padded to
    // full size, so one encoder does.
    if (!full_.open(in, outname, plan_.bigtiff, full) ||
        (!plan_.tiled && lastrows != plan_.blockrows &&
         !last_.open(in, outname, plan_.bigtiff, last)))
        return report(outname, msg_refused);
    return true;
}

// A row of the mask image: 1 where the pixel is not transparent.
template <typename index>
void maskmaker::packrow(const index *indices, const uint8_t *maskbits, uint32_t columns,
                        uint8_t *bits) const {
    std::memset(bits, 0, bitrowbytes(columns));
    const bool nodata = plan_.nodata;
    const index transparent = static_cast<index>(plan_.nodataindex);
    for (uint32_t x = 0; x < columns; x++) {
        // The leftmost pixel is the high bit: x = 10 tests 0x20 of byte 1. A clear input bit masks
        // the pixel; null maskbits masks none.
        const bool masked = maskbits && !(maskbits[x >> 3] & (0x80 >> (x & 7)));
        if (!masked && !(nodata && indices[x] == transparent))
            bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
}

// The block of rows `firstrow` (within the band) to `firstrow + rows`,
// from column `column` on: a strip, or a tile padded with zeros.
int maskmaker::makeblock(const band &b, uint32_t firstrow, uint32_t rows, uint32_t column,
                         std::vector<uint8_t> &block) {
    const uint32_t columns = plan_.tiled ? std::min(plan_.tilewidth, plan_.width - column)
                                         : plan_.width;
    const size_t rowbytes = static_cast<size_t>(maskblockrowbytes(plan_));
    const size_t bytes = plan_.tiled ? scratch_.size() : rowbytes * rows;
    // The buffer still holds the previous block, and packrow clears only the columns it fills, so
    // a tile's right and bottom padding relies on this.
    std::fill(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
    const size_t indexrow = plan_.input.indexrowbytes;
    const size_t indexbytes = plan_.input.indexbytes;
    for (uint32_t i = 0; i < rows; i++) {
        const uint32_t row = firstrow + i;
        const uint8_t *indices = b.indices.data() + row * indexrow + column * indexbytes;
        // Whole bytes are skipped, so column must be a multiple of 8: column 256 starts at byte
        // 32.
        const uint8_t *maskbits =
            b.mask.empty() ? nullptr : b.mask.data() + row * plan_.maskrowbytes + column / 8;
        uint8_t *bits = scratch_.data() + i * rowbytes;
        if (indexbytes == 2)
            packrow(reinterpret_cast<const uint16_t *>(indices), maskbits, columns, bits);
        else
            packrow(indices, maskbits, columns, bits);
    }
    blockencoder &e = plan_.tiled || rows == plan_.blockrows ? full_ : last_;
    return e.encode(0, scratch_.data(), static_cast<tmsize_t>(bytes), block) ? status_ok
                                                                             : status_badoutput;
}

int maskmaker::make(band &b) {
    const uint32_t rows = plan_.rowsof(b.number);
    if (plan_.tiled) {
        b.maskblocks.resize(plan_.tilesacross);
        for (uint32_t c = 0; c < plan_.tilesacross; c++) {
            const int status = makeblock(b, 0, rows, c * plan_.tilewidth, b.maskblocks[c]);
            if (status != status_ok)
                return status;
        }
        return status_ok;
    }
    const uint32_t strips = plan_.blocksdownof(b.number);
    b.maskblocks.resize(strips);
    for (uint32_t s = 0; s < strips; s++) {
        const uint32_t first = s * plan_.blockrows;
        // With 16-row strips and 40 rows in the band, the third strip starts at row 32 and takes
        // 8.
        const int status =
            makeblock(b, first, std::min(plan_.blockrows, rows - first), 0, b.maskblocks[s]);
        if (status != status_ok)
            return status;
    }
    return status_ok;
}

}  // namespace quorbel
