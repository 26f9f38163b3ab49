// A page that is not a palette image, copied unchanged: its fields, and
// its compressed blocks byte for byte as the library reads them raw, so
// that the copy decodes exactly as the page does, whatever -c says.
#ifndef QUORBEL_PAGECOPY_H
#define QUORBEL_PAGECOPY_H

#include <tiffio.h>

#include <cstdint>

#include "infile.h"
#include "outfile.h"

namespace quorbel {

struct copyplan {
    bool tiled = false;
    uint32_t blocks = 0;        // strips or tiles, of every plane
    uint64_t largestblock = 0;  // the one buffer a copy takes
    uint64_t worstbytes = 0;    // what the page takes in the output
    uint64_t memory = 0;        // what the copy takes in memory, as planned
};

// Plans copying the input's current page, whose fields take `fieldbytes`
// as its directory lists them, beside what `file` holds in memory. Gives
// status_ok, or status_badinput after a message naming `name` when the
// page cannot be copied (a codec whose data lives outside its blocks,
// missing blocks, over `memorylimit`).
int plancopy(TIFF *in, const char *name, uint64_t fieldbytes, const infile &file,
             uint64_t memorylimit, copyplan &plan);

// Sets the current page's fields on `out`'s current directory: its codec
// first, then everything that decides how its blocks decode, then the
// carried fields. False when the library refuses one.
bool setcopyfields(TIFF *in, TIFF *out);

// Copies the current page's blocks into `out`, whose fields are set.
// Gives status_ok, status_badinput when a block cannot be read (after a
// message naming `inname`) or status_badoutput when one cannot be written.
int copyblocks(TIFF *in, const infile &file, const char *inname, TIFF *out, const copyplan &plan);

}  // namespace quorbel

#endif
