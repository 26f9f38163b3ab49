// The output's strips: rows are expanded into one strip buffer per plane,
// and each filled strip is handed to the library whole. The library can
// append to only one strip at a time, and its codecs (libdeflate above all)
// work best on whole strips.
#ifndef QUORBEL_STRIPS_H
#define QUORBEL_STRIPS_H

#include <tiffio.h>

#include <cstddef>

#include "tiffhandle.h"

namespace quorbel {

class outputstrips {
public:
    // Sizes the buffers for strips of `rowsperstrip` rows (fewer when the
    // image is shorter) of `planes` planes. False when a strip's size does
    // not fit memory.
    bool open(uint32_t width, uint32_t length, uint32_t rowsperstrip, int planes);

    // Obtains the buffers sized by open; false when they cannot be had.
    bool allocate();

    uint32_t rowsperstrip() const { return rows_; }
    int planes() const { return planes_; }

    // Where row `i` of the strip being filled starts in plane `plane`.
    uint8_t *row(int plane, uint32_t i) {
        return planebuf_[plane].get() + size_t{i} * rowbytes_;
    }

    // Writes to `out` the strip that starts at image row `firstrow` and
    // holds `rows` rows, plane by plane; false when the library reports
    // failure.
    bool write(TIFF *out, uint32_t firstrow, uint32_t rows);

private:
    uint32_t rows_ = 0;
    size_t rowbytes_ = 0;
    tmsize_t stripbytes_ = 0;
    int planes_ = 1;
    tiffbuffer planebuf_[3];
};

}  // namespace quorbel

#endif
