/*
 * Works out the sizes needed to read an image's rows, and refuses those that the library disagrees
 * with or that do not fit its signed size type. describeinput resets the layout, sets the fields
 * common to both kinds of storage, then finishes strips itself or hands tiles to describetiles;
 * readerbytes relies on the fields this leaves. The other functions interpret directory tags: the
 * nodata text as a fill index, and the subfile type.
 */
#include "inputlayout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fieldinfo.h"

#include "messages.h"
#include "sizes.h"

namespace quorbel {

namespace {

// The bytes `count` indices of `bits` bits take as stored.
uint64_t storedbytes(uint64_t count, int bits) { return (mul(count, bits) + 7) / 8; }

bool fits(uint64_t bytes) { return bytes <= uint64_t{TIFF_TMSIZE_T_MAX}; }

bool describetiles(TIFF *in, const char *name, inputlayout &l) {
    uint32_t tilelength = 0;
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &l.tilewidth);
    TIFFGetField(in, TIFFTAG_TILELENGTH, &tilelength);
    l.blockrows = tilelength;
    l.blocks = TIFFNumberOfTiles(in);
    l.tilerowbytes = storedbytes(l.tilewidth, l.bits);
    l.tilebytes = mul(l.tilerowbytes, tilelength);
    // A zero tile side is refused, since the reader divides by the rows and steps by the width.
    // The library's sizes must match exactly: 256 indices of 4 bits make 128 bytes a row.
    if (l.tilewidth == 0 || tilelength == 0 || TIFFTileRowSize64(in) != l.tilerowbytes ||
        TIFFTileSize64(in) != l.tilebytes)
        return report(name, msg_rowsize);
    if (!fits(l.tilebytes) || !fits(mul(l.indexrowbytes, std::min(tilelength, l.length))))
        return report(name, msg_memory);
    return true;
}

}  // namespace

bool nodataindex(TIFF *in, int bits, uint16_t &index) {
    const char *text = nullptr;
    if (!TIFFGetField(in, tag_gdalnodata, &text) || !text)
        return false;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // Written as !(v >= 0), the test also refuses NaN. At 8 bits 255 passes, while 256 and 1.5 do
    // not; text after the number is ignored.
    if (end == text || !(v >= 0) || v >= double(uint32_t{1} << bits) || v != std::floor(v))
        return false;
    index = static_cast<uint16_t>(v);
    return true;
}

bool belongstopage(TIFF *in) {
    uint32_t type = 0;
    TIFFGetField(in, TIFFTAG_SUBFILETYPE, &type);
    return belongstopage(type);
}

bool belongstopage(uint32_t subfiletype) {
    return (subfiletype & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) != 0;
}

uint16_t sparsefill(TIFF *in, int bits) {
    uint16_t index = 0;
    return nodataindex(in, bits, index) ? index : 0;
}

uint64_t inputlayout::readerbytes() const {
    if (tiled)
        return add(tilebytes, mul(indexrowbytes, std::min(blockrows, length)));
    if (bits < 8)
        return add(scanlinebytes, indexrowbytes);
    return std::max(scanlinebytes, indexrowbytes);
}

bool describeinput(TIFF *in, const char *name, int bits, uint32_t width, uint32_t length,
                   inputlayout &l) {
    l = inputlayout{};
    l.tiled = TIFFIsTiled(in) != 0;
    l.bits = bits;
    l.width = width;
    l.length = length;
    l.indexbytes = bits == 16 ? 2 : 1;
    l.indexrowbytes = mul(width, l.indexbytes);
    if (!fits(l.indexrowbytes))
        return report(name, msg_rowsize);
    if (l.tiled)
        return describetiles(in, name, l);
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rows);
    // A missing tag defaults to the largest 32-bit value, so the length caps it; the minimum of 1
    // keeps later division by it valid.
    l.blockrows = std::max<uint32_t>(std::min(rows, length), 1);
    l.blocks = TIFFNumberOfStrips(in);
    // The library fills a whole scanline, which must cover every index the
    // expansion reads.
    l.scanlinebytes = TIFFScanlineSize64(in);
    if (l.scanlinebytes < storedbytes(width, bits) || !fits(l.scanlinebytes))
        return report(name, msg_rowsize);
    return true;
}

}  // namespace quorbel
