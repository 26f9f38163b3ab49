/*
 * Makes scratch files that have no name, so their space is freed once the last descriptor closes,
 * and moves bytes in and out of them in full despite short transfers and interrupted calls.
 * Writing goes on from the descriptor's own position, while reading takes an explicit offset and
 * leaves that position alone.
 */
#include "scratchfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cleanup.h"

namespace quorbel {

std::string temporarydirectory() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

int unnamedfile(const std::string &dir, int &err) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // When O_TMPFILE fails, a named file is made and unlinked at once, with signals blocked so
    // that none ends the process while the name exists.
    std::string name = dir + "/.quorbel-scratch-XXXXXX";
    blocksignals();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    // Saved here because unblocksignals may change errno.
    err = errno;
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
    }
    unblocksignals();
    return fd;
}

int unnamedtemporary() {
    int err = 0;
    const int fd = unnamedfile(temporarydirectory(), err);
    if (fd < 0)
        errno = err;
    return fd;
}

int writeall(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write of 0 bytes sets no errno and would repeat for ever.
        if (n == 0)
            return EIO;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

bool readall(int fd, uint8_t *data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before `size` bytes is a failure too.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace quorbel
