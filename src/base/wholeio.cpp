/*
 * Repeats system calls until a whole buffer is moved, the file ends or an error stops it. The two
 * writers hand their call to writeeach as a lambda, and readall checks the count from readupto.
 */
#include "wholeio.h"

#include <unistd.h>

#include <cerrno>

namespace quorbel {

namespace {

// Writes through `put`, which takes the bytes written so far and writes
// some of the rest, until all are out.
template <typename write>
int writeeach(const uint8_t *data, size_t size, write put) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = put(data + done, size - done, done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return sets no errno, and retrying it could loop for ever.
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        // If 3000 of 8192 bytes went out, the next call starts at byte 3000 with 5192 left.
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int writeall(int fd, const uint8_t *data, size_t size) {
    return writeeach(data, size, [fd](const uint8_t *from, size_t left, size_t) {
        return ::write(fd, from, left);
    });
}

int writeallat(int fd, const uint8_t *data, size_t size, uint64_t offset) {
    return writeeach(data, size, [fd, offset](const uint8_t *from, size_t left, size_t done) {
        return ::pwrite(fd, from, left, static_cast<off_t>(offset + done));
    });
}

ssize_t readupto(int fd, uint8_t *data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // The count so far is lost, though data may already be partly filled.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool readall(int fd, uint8_t *data, size_t size, uint64_t offset) {
    // An error (-1) and an early end both differ from size, so one test covers them.
    return readupto(fd, data, size, offset) == static_cast<ssize_t>(size);
}

}  // namespace quorbel
