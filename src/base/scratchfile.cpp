/*
 * Makes temporary files that keep no name, so the system frees them once their last descriptor is
 * closed.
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
    // Any failure above leads here, so err gives the reason of this second attempt, not of the
    // first.
    std::string name = dir + "/.quorbel-scratch-XXXXXX";
    const heldsignals held;
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    err = errno;
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
        // Kept before close, which may change errno.
        err = errno;
        ::close(fd);
        fd = -1;
    }
    return fd;
}

int unnamedtemporary() {
    int err = 0;
    const int fd = unnamedfile(temporarydirectory(), err);
    if (fd < 0)
        errno = err;
    return fd;
}

}  // namespace quorbel
