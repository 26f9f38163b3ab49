#include "outputformat.h"

#include <tiff.h>

#include <algorithm>

#include "codecs.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr uint64_t header = classicheaderbytes;  // a BigTIFF's is within `directory`
constexpr uint64_t directory = 4096;             // the output's own fields, generously
constexpr uint64_t tableentry = 8;               // a strip's offset and byte count, 4 bytes each

}  // namespace

uint64_t worstblock(uint16_t compression, uint64_t rowbytes, uint64_t rows) {
    const uint64_t n = mul(rowbytes, rows);
    switch (codecof(compression).growth) {
    case codecgrowth::none:
        return n;
    case codecgrowth::packbits:  // each row on its own: a header byte per 128
        return mul(add(rowbytes, (rowbytes + 127) / 128), rows);
    case codecgrowth::deflate:  // stored blocks: 5 bytes per 16 KiB, and the stream's own
        return add(n, add(mul(n / 16384 + 1, 5), 16));
    case codecgrowth::lossy:  // noise at high quality can outgrow the samples
        return add(mul(n, 2), 1024);
    case codecgrowth::framed:  // LZW's codes of up to 12 bits a byte, with its clear
        break;                 // codes; room for the framing of the others
    }
    return add(add(n, n / 2 + n / 1024), 1024);
}

uint64_t worstfile(const outputshape &s) {
    const uint64_t rps = std::max<uint32_t>(s.rowsperstrip, 1);
    const bool tiled = s.tilewidth != 0;
    const uint64_t blockwidth = tiled ? s.tilewidth : s.width;
    const uint64_t across = tiled ? ceildiv(s.width, s.tilewidth) : 1;
    const uint64_t rowbytes = mul(blockwidth, s.planes == 1 ? s.samples : 1);
    // Tiles are whole; a strip image's last strip holds what is left.
    const uint64_t full = tiled ? ceildiv(s.length, rps) : s.length / rps;
    const uint64_t last = tiled ? 0 : s.length % rps;
    const uint64_t blocks = mul(add(full, last ? 1 : 0), across);
    uint64_t plane = mul(mul(full, across), worstblock(s.compression, rowbytes, rps));
    if (last)
        plane = add(plane, worstblock(s.compression, rowbytes, last));
    plane = add(plane, mul(blocks, tableentry));
    uint64_t total = add(add(mul(plane, s.planes), header + directory), s.fieldbytes);
    // The mask image: Deflate blocks of a bit a pixel, and its own tables.
    if (s.mask) {
        const uint64_t maskrow = bitrowbytes(blockwidth);
        uint64_t mask = mul(mul(full, across), worstblock(COMPRESSION_DEFLATE, maskrow, rps));
        if (last)
            mask = add(mask, worstblock(COMPRESSION_DEFLATE, maskrow, last));
        total = add(total, add(mask, add(mul(blocks, tableentry), directory)));
    }
    return total;
}

uint64_t worstcopy(uint64_t blockbytes, uint64_t blocks, uint64_t fieldbytes) {
    return add(add(blockbytes, mul(blocks, tableentry)), add(header + directory, fieldbytes));
}

bool needsbigtiff(uint64_t worstbytes) { return worstbytes >= 4 * gib; }

}  // namespace quorbel
