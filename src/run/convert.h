// The conversion driver: one run from the input file to the output file.
#ifndef QUORBEL_CONVERT_H
#define QUORBEL_CONVERT_H

#include "settings.h"

namespace quorbel {

// Converts the first image of `inname`, a palette image of 1, 2, 4, 8 or 16
// bits with one sample per pixel, into an RGB image in `outname`; with
// opts.allpages, every page (see pages.h). Gives status_ok,
// status_badinput (unsuitable or unreadable input) or status_badoutput
// (output not created, not fully written, or the input file itself). An
// unsuitable input never creates or truncates the output. `outname` "-"
// is standard output. Memory refused along the way gives status_badinput.
// After a success, in a process with the signal handlers, the ending
// signals stay blocked (see destination::commit): the caller only exits.
int convert(const char *inname, const char *outname, settings opts);

}  // namespace quorbel

#endif
