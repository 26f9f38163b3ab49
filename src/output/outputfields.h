// Setting a plan's fields on an output handle: the compression with its
// codec settings, the carried fields, then the layout. The real output,
// the scratch images the plan is tried on and each worker's strip
// encoders all get their fields here, so that they agree.
#ifndef QUORBEL_OUTPUTFIELDS_H
#define QUORBEL_OUTPUTFIELDS_H

#include <tiffio.h>

#include <cstdint>

#include "settings.h"

namespace quorbel {

struct outputfields {
    const settings *opts;  // settled
    uint32_t width, length;
    uint32_t rowsperstrip;  // 0: not yet, for the library to choose
    const uint8_t *jpegtables = nullptr;
    uint32_t jpegtablebytes = 0;
    uint32_t tilewidth = 0, tilelength = 0;  // 0: strips of `rowsperstrip` rows
    uint32_t subfiletype = 0;                // NewSubfileType; 0 leaves it unset
    bool carry = true;                       // false: none of the input's fields
    bool mask = false;                       // the mask image of a bit a pixel (mask.h)
};

// False when the library refuses one of the fields.
bool setoutputfields(TIFF *in, TIFF *out, const outputfields &fields);

}  // namespace quorbel

#endif
