// Reading and writing whole buffers through a descriptor: the one place
// where short transfers and interrupted calls are retried.
#ifndef QUORBEL_WHOLEIO_H
#define QUORBEL_WHOLEIO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quorbel {

// Writes all `size` bytes at the file's position; 0, or the errno of the
// failure (ENOSPC for a write that takes nothing).
int writeall(int fd, const uint8_t *data, size_t size);

// The same at `offset`, leaving the file's position alone.
int writeallat(int fd, const uint8_t *data, size_t size, uint64_t offset);

// Reads `size` bytes at `offset`, or fewer where the file ends; the count
// read, or -1 with errno set.
ssize_t readupto(int fd, uint8_t *data, size_t size, uint64_t offset);

// Reads all `size` bytes at `offset`; false when they are not all there.
bool readall(int fd, uint8_t *data, size_t size, uint64_t offset);

}  // namespace quorbel

#endif
