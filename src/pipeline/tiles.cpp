/*
 * Expands one row of tiles from a band's indices and encodes each tile, or leaves it as expanded
 * when the plan is raw. Both forms of make() end in maketile(), which fills one buffer per plane
 * and then encodes plane by plane. The scratch buffers and the encoder are reused from tile to
 * tile, so one object serves one thread at a time, after setup() has succeeded.
 */
#include "tiles.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "messages.h"
#include "pixels.h"

namespace quorbel {

int tilemaker::setup(TIFF *in, const char *outname) {
    if (plan_.raw)
        return status_ok;
    outputfields tile{&plan_.opts, plan_.tilewidth, plan_.blockrows, 0, nullptr, 0};
    tile.tilewidth = plan_.tilewidth;
    tile.tilelength = plan_.blockrows;
    tile.carry = plan_.carryfields;
    if (!encoder_.open(in, outname, plan_.bigtiff, tile))
        return failwith(status_badoutput, outname, msg_refused);
    return status_ok;
}

int tilemaker::make(band &b) {
    b.blocks.resize(static_cast<size_t>(plan_.blocksof(b.number)));
    for (uint32_t c = 0; c < plan_.tilesacross; c++) {
        // Blocks lie tile by tile, then plane by plane: with 3 planes, tile 2 has entries 6 to 8.
        const int status = maketile(b, c, &b.blocks[size_t{c} * plan_.planes]);
        if (status != status_ok)
            return status;
    }
    return status_ok;
}

int tilemaker::make(band &b, uint32_t column) {
    return maketile(b, column, &b.blocks[size_t{column} * plan_.planes]);
}

// Tile `column` of the band, each plane's bytes into `planes`.
int tilemaker::maketile(const band &b, uint32_t column, std::vector<uint8_t> *planes) {
    const size_t tilebytes = static_cast<size_t>(plan_.blockbytes(plan_.blockrows));
    const size_t rowbytes = static_cast<size_t>(plan_.rowbytes);
    const uint32_t x = column * plan_.tilewidth;
    // At width 1000 with tiles of 256, column 3 starts at 768 and has 232 columns of image.
    // `column` must be below tilesacross, or the unsigned subtraction could wrap.
    const uint32_t columns = std::min(plan_.tilewidth, plan_.width - x);
    const uint32_t rows = plan_.rowsof(b.number);
    // Only a tile at the right or bottom edge has padding, which is zeros;
    // every byte of any other is written below.
    const bool edge = columns < plan_.tilewidth || rows < plan_.blockrows;
    uint8_t *target[maxplanes];
    for (int p = 0; p < plan_.planes; p++) {
        // Raw tiles are expanded straight into the band's block; others go through scratch, which
        // the encoder reads.
        std::vector<uint8_t> &buffer = plan_.raw ? planes[p] : scratch_[p];
        if (edge)
            buffer.assign(tilebytes, 0);  // the codec's predictor changed the last one
        else
            buffer.resize(tilebytes);
        target[p] = buffer.data();
    }
    const size_t indexrow = plan_.input.indexrowbytes;
    const size_t indexbytes = plan_.input.indexbytes;
    for (uint32_t i = 0; i < rows; i++) {
        const uint8_t *indices = b.indices.data() + i * indexrow + x * indexbytes;
        // Tiles are a multiple of 16 wide: a tile's mask starts on a byte.
        const uint8_t *maskbits = b.mask.empty() ? nullptr
                                                 : b.mask.data() + i * plan_.maskrowbytes + x / 8;
        uint8_t *at[maxplanes];
        for (int p = 0; p < plan_.planes; p++)
            at[p] = target[p] + i * rowbytes;
        // Only the image's columns are written, so the rest of an edge tile's row keeps its zeros;
        // the whole tile, padding included, is encoded below.
        expandpixels(plan_, pal_, indices, maskbits, columns, at);
    }
    for (int p = 0; p < plan_.planes; p++) {
        if (plan_.raw) {
            // libtiff writes raw tiles as they stand, so the bits are put into the output's fill
            // order here.
            if (plan_.reversebits)
                TIFFReverseBits(planes[p].data(), static_cast<tmsize_t>(tilebytes));
        } else if (!encoder_.encode(p, target[p], static_cast<tmsize_t>(tilebytes), planes[p])) {
            return status_badoutput;
        }
    }
    return status_ok;
}

}  // namespace quorbel
