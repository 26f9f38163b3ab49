// The output's plan: everything about the output that can be decided
// before it is created, worked out once and then applied. So a refusal (a
// codec the library lacks, a predictor it will not take, sizes that do not
// fit, a run over the memory limit) comes before any file is made.
#ifndef QUORBEL_PLAN_H
#define QUORBEL_PLAN_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "settings.h"

namespace quorbel {

struct memoryneeds {
    uint64_t input = 0;   // the input's row or band buffers and the library's read buffer
    uint64_t output = 0;  // the strip buffers, the library's encode buffers, the write buffer
    uint64_t tables = 0;  // the strip and tile tables the library holds in memory
    uint64_t total() const;
};

struct outputplan {
    settings opts;  // settled: the effective compression, predictor, photometric
    uint32_t width = 0, length = 0;
    uint32_t rowsperstrip = 0;
    int planes = 1;
    bool bigtiff = false;
    unsigned threads = 1;     // workers making strips; 1: the calling thread alone
    uint32_t bandrows = 0;    // rows a worker makes at a time: whole strips
    bool reversebits = false; // uncompressed output with FillOrder 2
    std::vector<uint8_t> jpegtables;  // what the JPEG strips are encoded against
    memoryneeds memory;
};

// Works out the plan for converting `in` into `outname` with `opts`, trying
// the output's fields and codec on scratch images in memory. Gives
// status_ok, or after one message the status of the side at fault:
// status_badinput for the input's, status_badoutput for the output's.
int makeplan(TIFF *in, const char *inname, const char *outname, const settings &opts,
             outputplan &plan);

// Sets the plan on an output handle: the compression with its codec
// settings, the carried fields, then the layout. False, with a message
// naming `outname`, when the library refuses one of the plan's own fields.
bool applyplan(TIFF *in, TIFF *out, const char *outname, const outputplan &plan);

// The bytes one plane's strip of `rows` rows takes, for an image `width`
// wide with `planes` planes; nosize when it does not fit 64 bits.
uint64_t stripsize(uint32_t width, uint32_t rows, int planes);

// The memory a run takes beside the library's fixed state, with the
// plan's threads and bands.
memoryneeds estimatememory(TIFF *in, const outputplan &plan, uint64_t largestblock);

// The number of CPUs this process may run on.
unsigned availablecpus();

}  // namespace quorbel

#endif
