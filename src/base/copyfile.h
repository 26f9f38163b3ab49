// Copying a finished output from its temporary file to where it goes.
#ifndef QUORBEL_COPYFILE_H
#define QUORBEL_COPYFILE_H

#include <cstdint>

namespace quorbel {

// Copies the first `size` bytes of `from` into `to`: at `to`'s start when
// `positioned`, else at its file position (a pipe, a terminal, a file
// opened for appending). 0, or the errno of the first failure; a file
// shorter than `size` gives EIO.
int copybytes(int from, int to, uint64_t size, bool positioned);

}  // namespace quorbel

#endif
