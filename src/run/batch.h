// A run of several files (-d DIR): each input converted into DIR under its
// base name, each as its own run would convert it alone (the same bytes,
// its own temporary file, put in place only when complete), several at
// once in one process.
//
// - Refused before anything is read or written, one line each, status
//   255: DIR missing or not a directory, "-" as DIR or as an input, an
//   input without a base name, two inputs of the same base name, an
//   output that would be one of the inputs.
// - Each file may take threads in proportion to its share of all the
//   inputs' bytes, at least one, and is planned with them as its own run
//   would be; then it waits, in the order the files are planned, until the
//   threads and memory its plan takes are free: the files being written
//   never take more than -j threads (the CPUs without it) nor more than -M
//   memory together, and a file planning takes one of the threads. The
//   largest start first. A file whose plan alone is over -M fails as it
//   would alone.
// - A file that fails leaves its output as it was; the run goes on.
// - With -n, a file whose output exists is left alone once the names are
//   accepted, and the line at the end counts it apart.
// - Messages name their file. On a terminal, unless -q, one progress line
//   counts the files and the input's bytes done; at the end, unless -q,
//   one line counts the files converted and those that failed, naming the
//   failed ones when there are few.
// - The status: 0 when every file converted, else that of the first file
//   that failed, in the order given. A signal removes the temporary files
//   in flight, once those being created or put in place are done; every
//   output already in place stays.
#ifndef QUORBEL_BATCH_H
#define QUORBEL_BATCH_H

#include <string>
#include <vector>

#include "settings.h"

namespace quorbel {

// Where the input called `input` goes in `directory`: DIR/ and its base
// name; empty when the name has none (it ends in "/").
std::string batchoutput(const std::string &directory, const std::string &input);

// The summary line for `converted` files, `skipped` ones (-n), when any,
// and `failed`, the names of the failed ones in order (named only when few).
std::string batchsummary(size_t converted, const std::vector<std::string> &failed,
                         size_t skipped = 0);

int convertbatch(const char *directory, const std::vector<const char *> &inputs,
                 const settings &opts);

}  // namespace quorbel

#endif
