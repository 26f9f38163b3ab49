// The input's rows, one at a time, in order.
#ifndef QUORBEL_INPUTROWS_H
#define QUORBEL_INPUTROWS_H

#include <tiffio.h>

#include "tiffhandle.h"

namespace quorbel {

class inputrows {
public:
    // Prepares to read rows of `width` colour indices; false (with a
    // message naming `name`) when the row buffer cannot be had.
    bool open(TIFF *in, const char *name, uint32_t width);

    // The colour indices of `row`, or nullptr when the library reports a
    // read failure. Valid until the next call; asking for the same row
    // again does not read it again.
    const uint8_t *read(uint32_t row);

private:
    TIFF *in_ = nullptr;
    tiffbuffer buffer_;
    bool filled_ = false;
    uint32_t row_ = 0;
};

}  // namespace quorbel

#endif
