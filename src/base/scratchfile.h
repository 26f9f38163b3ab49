// Files of the run's own that no name reaches: the spooled standard input,
// the overview levels and the tiles of a Cloud Optimized layout. They are
// gone with their last descriptor, whatever ends the run.
#ifndef QUORBEL_SCRATCHFILE_H
#define QUORBEL_SCRATCHFILE_H

#include <sys/types.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace quorbel {

// A descriptor of the run's own, closed when it goes.
class uniquefd {
public:
    explicit uniquefd(int fd = -1) : fd_(fd) {}
    uniquefd(uniquefd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    uniquefd &operator=(uniquefd &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~uniquefd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// $TMPDIR, or /tmp when it is unset or empty.
std::string temporarydirectory();

// A new file in `dir` open for reading and writing, close-on-exec:
// O_TMPFILE where the file system has it, else a name removed at once,
// with the signals that end the run held off so that the name cannot
// outlive it. -1 with `err` set on failure.
int unnamedfile(const std::string &dir, int &err);

// The same in temporarydirectory(), with errno set on failure.
int unnamedtemporary();

}  // namespace quorbel

#endif
