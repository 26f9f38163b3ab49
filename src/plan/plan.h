// The output's plan: everything about the output that can be decided
// before it is created, worked out once and then applied. So a refusal (a
// codec the library lacks, a predictor it will not take, sizes that do not
// fit, a run over the memory limit) comes before any file is made. The
// plan is the one source of every size the reader, the workers and the
// writer allocate, and the memory estimate sums those same figures.
#ifndef QUORBEL_PLAN_H
#define QUORBEL_PLAN_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "infile.h"
#include "inputlayout.h"
#include "settings.h"

namespace quorbel {

struct memoryneeds {
    uint64_t input = 0;    // the input handle: fields, tables, read buffers, decoder
    uint64_t bands = 0;    // the bands in flight: their indices and encoded blocks
    uint64_t workers = 0;  // each worker's blocks and encoders
    uint64_t output = 0;   // the output handle's fields and tables, the write buffer
    uint64_t held = 0;     // held beside the pipeline all through it (heldbytes, heldmemory.h)
    uint64_t process = 0;  // the process's own: code, libraries, stack (processmemory.h)
    uint64_t total() const;
};

// What the input file itself costs in memory, as its reader found it.
struct inputcosts {
    uint64_t fieldbytes = 0;  // the directory's fields, which the library loads
    uint64_t readbuffer = 0;  // the read-ahead
};

// The plan is made of parts, each a fact of its own kind; outputplan joins
// them, so that a reader of plan.width or plan.threads need not know which
// part holds it, and a function that needs one part can take that alone.

// The output image: its size and samples, and how they are encoded.
struct imageshape {
    uint32_t width = 0, length = 0;
    int planes = 1;
    bool carryfields = true;          // false: the input's fields are not carried (built overviews)
    bool raw = false;                 // uncompressed: blocks are expanded straight into the band
    bool bigtiff = false;             // the whole output's, settled once by planpages (pages.h)
    bool reversebits = false;         // uncompressed output with FillOrder 2
    std::vector<uint8_t> jpegtables;  // what the JPEG blocks are encoded against
};

// Its blocks: a block is a strip, or a tile when the output is tiled, and a
// band is the blocks the reader hands on at a time, whole rows of them.
struct blocklayout {
    uint32_t rowsperstrip = 0;  // the output's RowsPerStrip, as the library chose it
    uint32_t blockrows = 1;     // the rows of a full block: RowsPerStrip, at most the
                                // length; tiled: a tile's length
    bool tiled = false;
    uint32_t tilewidth = 0;
    uint32_t tilesacross = 1;  // tiles across the image; 1 for strips
    uint64_t rowbytes = 0;     // one plane's row of a block
    uint64_t blocksdown = 0;   // blocks down the image: strips, or rows of tiles
    uint32_t bandblocks = 1;   // blocks down a band
    uint64_t bands = 0;
};

// The threads: the workers, and the bands between the reader and the writer.
struct threadplan {
    unsigned threads = 1;   // workers making blocks; 1: the calling thread alone
    unsigned inflight = 1;  // bands between the reader and the writer
};

// The memory the image takes (memory.h), and the figures it is summed from
// that are not sizes of the output's blocks.
struct memoryplan {
    inputcosts inputfile;
    uint64_t carriedfields = 0;  // what the carried fields take on each output handle
    uint64_t largestblock = 0;   // the largest stored block the library reads whole
    uint64_t held = 0;           // memory.held: what the run holds beside this image
    uint64_t heldthreaded = 0;   // and beside it only when it runs on more than one thread
    memoryneeds memory;
};

// Transparency (mask.h), settled by planmask for the main image and by
// planlevelmask for each overview level.
struct transparencyplan {
    bool nodata = false;  // -A: pixels of index `nodataindex` are transparent
    uint16_t nodataindex = 0;
    int maskdirectory = -1;     // the input's internal mask: its directory, or -1
    bool maskbits = false;      // the bands carry mask bits: the input mask's, its own
                                // overview's, or the level's made from the main image's
    bool masknearest = false;   // an input overview's bits made by nearest from the main's
    inputlayout masklayout;     // its geometry, as its reader sees it
    uint64_t masklargest = 0;   // its largest stored block
    uint64_t maskrowbytes = 0;  // a row of its bits as handed on: (width + 7) / 8
    bool maskimage = false;     // the output gets a mask image of its own
};

struct outputplan : imageshape, blocklayout, threadplan, memoryplan, transparencyplan {
    settings opts;  // settled: the effective compression, predictor, photometric
    inputlayout input;
    uint16_t fill = 0;  // the index of blocks a sparse file never wrote

    uint64_t bandrows() const { return uint64_t{bandblocks} * blockrows; }
    // A block's width: a tile's, or the image's in strips.
    uint32_t blockwidth() const { return tiled ? tilewidth : width; }
    // The rows of band `band`, and its blocks down.
    uint32_t firstrow(uint64_t band) const;
    uint32_t rowsof(uint64_t band) const;
    uint32_t blocksdownof(uint64_t band) const;
    // The blocks of all planes that band `band` holds: strips, or tiles.
    uint64_t blocksof(uint64_t band) const {
        return uint64_t{blocksdownof(band)} * tilesacross * planes;
    }
    // The blocks of one plane in the image.
    uint64_t blocksperplane() const { return blocksdown * tilesacross; }
    // The number in the output of block `i` of band `band`, whose blocks go
    // block by block and, within a block, plane by plane of `planes`.
    uint64_t blocknumber(uint64_t band, size_t i, int blockplanes) const {
        return band * bandblocks * tilesacross + i / blockplanes +
               (i % blockplanes) * blocksperplane();
    }
    // The rows of the image's last strip, what the full ones leave (for
    // tiles, what the last row of them holds before its padding).
    uint32_t lastblockrows() const {
        return static_cast<uint32_t>(length - (blocksdown - 1) * blockrows);
    }
    // The parts a band is made in, each on any worker: a row of tiles in
    // runs of tilesperpart() tiles, and the row's mask image as one more; a
    // band of strips is one.
    uint32_t tilesperpart() const;
    uint32_t bandparts() const;
    // The bytes a band's indices take.
    uint64_t bandindexbytes() const;
    // The bytes one plane of a block of `rows` rows takes, uncompressed.
    uint64_t blockbytes(uint32_t rows) const;
};

// Works out the plan for converting `in` into `outname` with `opts`, trying
// the output's fields and codec on scratch images in memory. Gives
// status_ok, or after one message the status of the side at fault:
// status_badinput for the input's, status_badoutput for the output's.
// The threads are chosen within the limit; whether the run fits it is
// decided once everything it holds is known (fitmemory).
int makeplan(TIFF *in, const char *inname, const char *outname, const settings &opts,
             const inputcosts &costs, outputplan &plan);

// The plan of a built overview of `width` by `length` from the main
// image's plan, its rows of indices read from a file; status_ok, or
// status_badinput after a message.
int makelevelplan(TIFF *in, const char *inname, const outputplan &main, uint32_t width,
                  uint32_t length, outputplan &level);

// The most bytes the one image `plan` describes can take in the output,
// its mask image included; the whole output's worst case is the sum over
// its images (planpages, pages.h).
uint64_t worstoutput(const outputplan &plan);

// Sets the plan's threads for what the run holds beside it, `held`, and
// gives the memory the image then needs in all: within the limit when
// any number of threads fits, and otherwise the figure of one thread,
// which is what the limit must be for the image to go through.
uint64_t fitmemory(TIFF *in, uint64_t held, outputplan &plan);

// The refusal of a run that needs `needed` bytes, over `limit`: the
// message naming `name` and the figure to raise -M to, and the status.
int overlimit(const char *name, uint64_t needed, uint64_t limit);

// The fields of the input's directory, `fieldbytes` (nosize when their
// size is not known, which the library then says), with what `file` holds
// in memory, against `limit`: status_ok, or the refusal naming `name`.
int checkfields(const infile &file, const char *name, uint64_t fieldbytes, uint64_t limit);

}  // namespace quorbel

#endif
