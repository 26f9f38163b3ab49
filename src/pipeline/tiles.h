// Making a band's tiles: a band of tiled output is one row of tiles, each
// expanded from its columns of the band's indices and encoded on its own
// with libtiff's codec, through a scratch TIFF of one tile per plane. The
// last row and column of tiles are padded with zeros, as GDAL pads them.
#ifndef QUORBEL_TILES_H
#define QUORBEL_TILES_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "band.h"
#include "expand.h"
#include "plan.h"
#include "blockencoder.h"

namespace quorbel {

class tilemaker {
public:
    tilemaker(const outputplan &plan, const palette &pal) : plan_(plan), pal_(pal) {}

    // Sets up the tile buffers and the encoder: a status, as worker::setup
    // gives.
    int setup(TIFF *in, const char *inname, const char *outname);

    // Makes `b`'s tiles into b.blocks, tile by tile and, within a tile,
    // plane by plane. Gives a status.
    int make(band &b);
    // Makes tile `column` of `b` alone, into its place in b.blocks, which
    // holds the band's every block already.
    int make(band &b, uint32_t column);

private:
    int maketile(const band &b, uint32_t column, std::vector<uint8_t> *planes);

    const outputplan &plan_;
    const palette &pal_;
    std::vector<uint8_t> scratch_[4];
    blockencoder encoder_;
};

}  // namespace quorbel

#endif
