// The input's geometry as the reader of its rows sees it: strips or tiles,
// the rows of a block, the bytes the library fills per scanline or tile,
// and the buffers the reader needs. Worked out and checked once, before
// anything is allocated, so that the reader allocates exactly what the
// memory estimate counts.
#ifndef QUORBEL_INPUTLAYOUT_H
#define QUORBEL_INPUTLAYOUT_H

#include <tiffio.h>

#include <cstdint>

namespace quorbel {

struct inputlayout {
    bool tiled = false;
    int bits = 8;  // per index: 1, 2, 4, 8 or 16
    uint32_t width = 0, length = 0;
    uint32_t blockrows = 0;  // a strip's rows (at most the length), or a tile's
    uint32_t tilewidth = 0;
    uint64_t blocks = 0;         // strips or tiles in the image
    uint64_t scanlinebytes = 0;  // strips: one scanline as the library fills it
    uint64_t tilebytes = 0;      // tiles: one decoded tile
    uint64_t tilerowbytes = 0;   // tiles: one row of a decoded tile
    uint64_t indexbytes = 1;     // one index as handed on: 1 byte, or 2 for 16 bits
    uint64_t indexrowbytes = 0;  // a row of indices as handed on

    // The reader's own buffers: a stored scanline and a row of indices for
    // strips; a tile and a row of tiles' indices for tiles.
    uint64_t readerbytes() const;
};

// The layout of `in`'s image of `width` by `length` indices of `bits`
// bits. False, with a message naming `name`, when the library's sizes do
// not match the width or do not fit its sizes.
bool describeinput(TIFF *in, const char *name, int bits, uint32_t width, uint32_t length,
                   inputlayout &layout);

// Whether the input declares a nodata value (GDAL_NODATA) that is an
// index of `bits` bits, and which.
bool nodataindex(TIFF *in, int bits, uint16_t &index);

// Whether the current directory of `in` is a reduced-resolution image or
// a mask (NewSubfileType bit 0 or 2), which belongs to the page before it
// and is no page of its own.
bool belongstopage(TIFF *in);
// The same for a directory of NewSubfileType `subfiletype`.
bool belongstopage(uint32_t subfiletype);

// The index that blocks a sparse file never wrote stand for: GDAL's nodata
// value where the file declares one that is an index, else 0.
uint16_t sparsefill(TIFF *in, int bits);

}  // namespace quorbel

#endif
