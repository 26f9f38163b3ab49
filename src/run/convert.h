// The conversion driver: one run from the input file to the output file.
#ifndef QUORBEL_CONVERT_H
#define QUORBEL_CONVERT_H

#include <cstdint>

#include "directorysyncs.h"
#include "settings.h"

namespace quorbel {

// What a run of several files at once (batch.h) puts before planning a
// file and between planning it and creating its output: waiting until
// the memory its planning takes, then the threads and memory its plan
// takes, are free. They stay the file's until its run returns. Each figure
// counts the process's own (processmemory.h), which the run counts once.
class admission {
public:
    virtual ~admission() = default;
    // Before the input's fields are loaded: what planning takes.
    virtual void planning(uint64_t memory) = 0;
    virtual void enter(unsigned threads, uint64_t memory) = 0;
};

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

// What convert sets up for the whole process before its run: the
// allocator (allocator.h), the warnings as -q has them, the library's
// fields and message handlers.
void prepareconversion(const settings &opts);

// One file's run, as convert's but for the set-up and the refusal of a
// terminal: safe to call from several threads at once, each for its own
// files. Once planned, the run waits at `gate`. The sync of the output's
// directory is left to `owed` (directorysyncs.h).
int convertfile(const char *inname, const char *outname, const settings &opts, admission &gate,
                directorysyncs &owed);

}  // namespace quorbel

#endif
