// The conversion's pipeline: the output's strips are made in bands (jobs)
// of whole strips. Each worker reads its band's rows through an input
// handle of its own (so compressed input is decoded in parallel too),
// expands them and encodes each strip with libtiff's codec; the calling
// thread writes the encoded strips in order as raw strips. A band starts
// on a block of the input where it can, so no block is decoded twice.
// With one thread the calling thread does it all, the same way, so the
// output is byte for byte the same whatever the number of threads.
#ifndef QUORBEL_PIPELINE_H
#define QUORBEL_PIPELINE_H

#include <tiffio.h>

#include <cstdint>

#include "expand.h"
#include "outfile.h"
#include "plan.h"
#include "progress.h"

namespace quorbel {

struct pipelineinput {
    const char *name;        // the input file, opened again by each worker
    TIFFOpenOptions *options;
    int bits;                // bits per index
    uint16_t fill;           // the index of blocks a sparse file never wrote
    const palette *pal;
};

// Makes and writes every strip of the plan into `out`, which writes into
// `file`; the strips are lent to it, not copied. `shown` hears of the rows
// written. Gives status_ok,
// status_badinput when the input cannot be read, status_badoutput when a
// strip cannot be encoded or written. A failure stops every worker; none
// is left running.
int runpipeline(const pipelineinput &input, const char *outname, const outputplan &plan,
                TIFF *out, outfile &file, progress &shown);

// The rows of one band: whole strips of the plan, at least about 1 MiB of
// output, rounded up to whole blocks of the input where a block's rows and
// a strip's come together within 8 MiB.
uint32_t bandrows(const outputplan &plan, uint32_t inputblockrows);

}  // namespace quorbel

#endif
