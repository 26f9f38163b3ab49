// The input's rows of colour indices, read in order from strips or from
// tiles through one handle, so that every block is decoded once: a
// compressed strip can only be decoded from its start, row after row.
// Indices of 1, 2 or 4 bits come unpacked, one byte each; 8-bit indices
// one byte each; 16-bit ones as uint16_t. A block that a sparse file never
// wrote (offset 0, byte count 0) reads as the fill index. Tiled input is
// decoded one row of tiles at a time, so memory stays at one row of tiles
// whatever the image's length.
#ifndef QUORBEL_INPUTROWS_H
#define QUORBEL_INPUTROWS_H

#include <tiffio.h>

#include "inputlayout.h"
#include "tiffhandle.h"

namespace quorbel {

class inputrows {
public:
    // Allocates the buffers `layout` names; false (with a message naming
    // `name`) when they cannot be had.
    bool open(TIFF *in, const char *name, const inputlayout &layout, uint16_t fill);

    // Reads rows `first` to `first + count` (past the last) into `indices`,
    // `count` rows of layout.indexrowbytes bytes. False when the library
    // reports a read failure. Rows are best asked for in order.
    bool read(uint32_t first, uint32_t count, uint8_t *indices);

    // Reads instead from `fd`, a file of rows of indices one after another,
    // as layout.indexrowbytes bytes each (a built overview's).
    bool openspill(int fd, const inputlayout &layout);

    // The file of the input mask's rows that go with these (mask.h), or -1.
    void attachmask(int fd) { mask_ = fd; }
    int maskfile() const { return mask_; }

private:
    bool readstriprow(uint32_t row, uint8_t *indices);
    bool readstrips(uint32_t first, uint32_t count, uint8_t *indices);
    bool asis(uint32_t strip, uint64_t bytes) const;
    bool readstored(uint32_t strip, uint32_t end, uint8_t *indices, uint32_t &through);
    bool readspill(uint32_t first, uint32_t count, uint8_t *indices);
    bool readtilerow(uint32_t first);
    bool sparse(uint32_t block) const;
    void fillindices(uint8_t *indices, uint32_t count) const;
    void convert(const uint8_t *stored, uint32_t count, uint8_t *indices) const;

    TIFF *in_ = nullptr;
    int spill_ = -1;
    int mask_ = -1;
    inputlayout layout_;
    uint16_t fill_ = 0;
    tiffbuffer stored_;   // strips: a scanline as stored; tiles: one tile
    tiffbuffer tilerow_;  // tiles: a row of tiles' indices
    bool tilerowread_ = false;
    // Uncompressed whole-byte indices, stored as they are handed on: whole
    // strips are read straight into place, several at a time.
    bool storedasis_ = false;
    uint32_t tilerowfirst_ = 0;  // the first image row in tilerow_
};

}  // namespace quorbel

#endif
