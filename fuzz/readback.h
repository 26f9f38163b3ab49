// Whether a file the tool wrote reads back: every strip or tile of every
// directory (pages, overviews, masks) decodes with the codec its
// Compression field names. A run that succeeds must leave such a file.
#ifndef QUORBEL_FUZZ_READBACK_H
#define QUORBEL_FUZZ_READBACK_H

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

// Whether every strip or tile of the current directory of `tif` decodes.
inline bool decodes(TIFF *tif) {
    const bool tiled = TIFFIsTiled(tif);
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (size <= 0)
        return false;
    std::vector<uint8_t> block(static_cast<size_t>(size));
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t b = 0; b < blocks; b++)
        if ((tiled ? TIFFReadEncodedTile(tif, b, block.data(), size)
                   : TIFFReadEncodedStrip(tif, b, block.data(), size)) < 0)
            return false;
    return true;
}

// The number of the first directory of `path` that does not decode, or -1
// when all of them do.
inline int firstunreadable(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return 0;
    int bad = -1;
    do {
        if (!decodes(tif)) {
            bad = static_cast<int>(TIFFCurrentDirectory(tif));
            break;
        }
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return bad;
}

}  // namespace fuzzing

#endif
