// The input's blocks (strips or tiles) as its directory lists them. The
// library fills a table that is shorter than the image needs with zeros,
// which would read as the blocks a sparse file never wrote, or as the
// file's own header; so the tables' lengths, and every block the image
// needs, are checked before the conversion starts.
#ifndef QUORBEL_BLOCKS_H
#define QUORBEL_BLOCKS_H

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sizes.h"

namespace quorbel {

struct blockcensus {
    uint32_t blocks = 0;   // strips or tiles the image needs
    uint64_t largest = 0;  // the largest byte count, at most the file's size
};

// Checks that the offset and byte-count tables hold an entry for every
// block the image needs (one for each strip the directory declares, where
// the library cuts one uncompressed strip into many), and that each block,
// unless it is empty, has an offset. False, with a message naming `name`,
// when not: a short table is told with its length and the length needed.
bool checkblocks(TIFF *in, const char *name, blockcensus &census);

// How many values the input's current directory gives for `tag`: -1 when
// the tag is absent or the directory cannot be read back.
int64_t directorycount(TIFF *in, uint16_t tag);

// Reads `size` bytes at a file offset; false when they are not all there.
using readfunction = std::function<bool(uint64_t offset, void *data, size_t size)>;

// What a directory takes in the file: the bytes of its fields' values,
// each at most the file's size, which is what the library loads when it
// reads the directory (nosize when it cannot be read); of its count,
// entries and next offset; and that next offset (0 at the chain's end, or
// when it cannot be read). Its NewSubfileType comes with it, as listed (0
// when absent), since the entries are read anyway.
struct directoryextent {
    uint64_t offset = 0;   // the directory's own, 0 when the header cannot be read
    bool counted = false;  // its count of entries is in the file
    uint64_t fieldbytes = nosize;
    uint64_t tablebytes = 0;
    uint64_t next = 0;
    uint32_t subfiletype = 0;
};
directoryextent measuredirectory(const readfunction &readat, uint64_t filesize,
                                 uint64_t diroffset = 0);

}  // namespace quorbel

#endif
