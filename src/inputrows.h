// The input's rows, one at a time, in order, from strips or from tiles.
// Tiled input is read one row of tiles at a time, so memory stays at one
// row of tiles whatever the image's length.
#ifndef QUORBEL_INPUTROWS_H
#define QUORBEL_INPUTROWS_H

#include <tiffio.h>

#include "tiffhandle.h"

namespace quorbel {

class inputrows {
public:
    // Prepares to read rows of `width` colour indices from an image of
    // `length` rows; false (with a message naming `name`) when the layout
    // does not match the width or the buffers cannot be had.
    bool open(TIFF *in, const char *name, uint32_t width, uint32_t length);

    // The colour indices of `row`, or nullptr when the library reports a
    // read failure. Valid until the next call; asking for a row that is
    // already at hand does not read it again.
    const uint8_t *read(uint32_t row);

private:
    bool opentiles(const char *name);
    bool readband(uint32_t first);

    TIFF *in_ = nullptr;
    uint32_t width_ = 0, length_ = 0;
    tiffbuffer buffer_;  // one scanline, or one row of tiles
    bool filled_ = false;
    uint32_t first_ = 0;  // first row in buffer_
    // Tiled input only.
    uint32_t tilewidth_ = 0, tilelength_ = 0;
    tmsize_t tilesize_ = 0;
    tiffbuffer tile_;
};

}  // namespace quorbel

#endif
