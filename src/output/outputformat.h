// Classic TIFF or BigTIFF for the output. Classic TIFF addresses at most
// 4 GiB, so the output is BigTIFF where its worst case could outgrow that,
// and classic TIFF everywhere else, which every reader takes.
#ifndef QUORBEL_OUTPUTFORMAT_H
#define QUORBEL_OUTPUTFORMAT_H

#include <cstdint>

namespace quorbel {

struct outputshape {
    uint32_t width = 0, length = 0;
    uint32_t rowsperstrip = 1;  // or the tiles' length
    uint32_t tilewidth = 0;     // 0: strips
    int planes = 1;             // 1 contiguous, 3 or 4 separate
    int samples = 3;            // 4 with alpha
    bool mask = false;          // a 1-bit mask image besides
    uint16_t compression = 1;   // the effective code
    uint64_t fieldbytes = 0;    // what the carried fields take
};

// The most bytes a block (a strip, or a tile) of `rows` rows of `rowbytes`
// bytes can take once encoded with `compression`.
uint64_t worstblock(uint16_t compression, uint64_t rowbytes, uint64_t rows);

// The most bytes one image can take: header, directory, fields, the
// tables of classic TIFF, an entry a strip or tile, and every strip or
// tile at its worst, tiles padded to whole ones. nosize when it does not
// fit 64 bits.
uint64_t worstfile(const outputshape &shape);

// The most bytes a page copied unchanged can take: its `blocks` blocks of
// `blockbytes` bytes in all, their tables in classic TIFF and its fields.
uint64_t worstcopy(uint64_t blockbytes, uint64_t blocks, uint64_t fieldbytes);

// Whether the output must be BigTIFF: the worst cases of its pages
// (worstfile or worstcopy each) add up to `worstbytes`, which reaches 4 GiB.
bool needsbigtiff(uint64_t worstbytes);

}  // namespace quorbel

#endif
