// The input's rows of colour indices, one at a time, in order, from strips
// or from tiles. Indices of 1, 2 or 4 bits come unpacked, one byte each;
// 8-bit indices one byte each; 16-bit ones as uint16_t. A block that a
// sparse file never wrote (offset 0, byte count 0) reads as the fill index.
// Tiled input is read one row of tiles at a time, so memory stays at one
// row of tiles whatever the image's length.
#ifndef QUORBEL_INPUTROWS_H
#define QUORBEL_INPUTROWS_H

#include <tiffio.h>

#include "tiffhandle.h"

namespace quorbel {

class inputrows {
public:
    // Prepares to read rows of `width` indices of `bits` bits from an image
    // of `length` rows; false (with a message naming `name`) when the
    // layout does not match the width or the buffers cannot be had.
    bool open(TIFF *in, const char *name, uint32_t width, uint32_t length, int bits,
              uint16_t fill);

    // The indices of `row`, or nullptr when the library reports a read
    // failure. Valid until the next call; asking for a row that is
    // already at hand does not read it again.
    const uint8_t *read(uint32_t row);

    // The bytes one index takes in what read gives.
    size_t indexbytes() const { return bits_ == 16 ? 2 : 1; }

private:
    bool opentiles(const char *name);
    bool readband(uint32_t first);
    bool sparse(uint32_t block) const;
    void fillindices(uint8_t *indices, uint32_t count) const;
    void convert(const uint8_t *stored, uint32_t count, uint8_t *indices) const;

    TIFF *in_ = nullptr;
    uint32_t width_ = 0, length_ = 0;
    int bits_ = 8;
    uint16_t fill_ = 0;
    tiffbuffer indices_;  // one row of indices, or a row of tiles' worth
    tiffbuffer stored_;   // one scanline as stored, for packed indices
    bool filled_ = false;
    uint32_t first_ = 0;  // first row in indices_
    // Tiled input only.
    uint32_t tilewidth_ = 0, tilelength_ = 0;
    tmsize_t tilesize_ = 0, tilerowsize_ = 0;
    tiffbuffer tile_;
};

}  // namespace quorbel

#endif
