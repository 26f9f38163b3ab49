// The small good files that the option sets converting into a directory
// (-d) convert beside the fuzzed input: palette images that every one of
// those sets converts, alone or together. "@good1" is the first.
#ifndef QUORBEL_FUZZ_GOODFILES_H
#define QUORBEL_FUZZ_GOODFILES_H

#include <vector>

#include "fixture.h"

namespace fuzzing {

inline std::vector<fixture::image> goodimages() {
    fixture::image strips;  // LZW strips of 8 bits
    strips.width = 11;
    strips.length = 6;
    strips.rowsperstrip = 2;
    strips.compression = COMPRESSION_LZW;
    fixture::image tiles;  // two pages of Deflate tiles of 4 bits
    tiles.width = 20;
    tiles.length = 18;
    tiles.bitspersample = 4;
    tiles.map = fixture::wide(16);
    tiles.tilewidth = tiles.tilelength = 16;
    tiles.compression = COMPRESSION_ADOBE_DEFLATE;
    tiles.pages = 2;
    return {strips, tiles};
}

}  // namespace fuzzing

#endif
