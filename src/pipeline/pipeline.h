// The conversion's pipeline. One reader decodes the input's rows in order
// through the one input handle, so each block is decoded once whatever its
// size; workers expand the rows of each band and encode its blocks
// (strips, or tiles) with libtiff's codec; the calling thread writes the
// encoded blocks in order as raw strips or tiles. With one thread the
// calling thread does it all, the same way, so the output is byte for byte
// the same whatever the number of threads.
#ifndef QUORBEL_PIPELINE_H
#define QUORBEL_PIPELINE_H

#include <tiffio.h>

#include "band.h"
#include "expand.h"
#include "infile.h"
#include "outfile.h"
#include "plan.h"
#include "progress.h"

namespace quorbel {

// What else sees each band, in order, in the writer's thread: the builder
// of overviews its indices, and, for the Cloud Optimized layout, the
// encoded blocks go to `sink` instead of the output.
class bandobserver {
public:
    virtual ~bandobserver() = default;
    // False after a message fails the run with `status`.
    virtual bool seen(const outputplan &plan, const band &b) = 0;
    int status = status_badoutput;
};

struct pipelineinput {
    TIFF *in;
    const infile *file;  // watches the handle for decoding errors
    const char *name;
    const palette *pal;
    int spill = -1;                   // rows from this file of indices instead of `in`
    bandobserver *indices = nullptr;  // hears of every band's indices
    bandobserver *sink = nullptr;     // writes the encoded blocks instead of `out`
    int maskspill = -1;               // the input mask's rows of bits (mask.h)
    bandobserver *masks = nullptr;    // keeps the blocks of the output's mask image
    bool last = false;  // nothing follows it in the process: no pipeline, assembly, file
};

// Makes and writes every block of the plan into `out`, which writes into
// `file`. `shown` hears of the rows written. Gives status_ok,
// status_badinput when the input cannot be read, status_badoutput when a
// block cannot be encoded or written. A failure stops every thread; none
// is left running. Threads that cannot be started mean fewer threads.
int runpipeline(const pipelineinput &input, const char *outname, const outputplan &plan, TIFF *out,
                outfile &file, progress &shown);

}  // namespace quorbel

#endif
