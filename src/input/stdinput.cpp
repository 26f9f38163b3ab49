#include "stdinput.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "copyfile.h"
#include "messages.h"
#include "scratchfile.h"
#include "wholeio.h"

namespace quorbel {

namespace {

constexpr const char *stdinname = "standard input";
constexpr size_t chunk = size_t{256} << 10;

// Reads up to `size` bytes, retried when interrupted; the count, 0 at the
// end, or -1.
ssize_t readsome(int fd, uint8_t *data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Where the bytes go: memory while they fit, then the temporary file.
class spool {
public:
    spool(const char *name, uint64_t memorylimit)
        : name_(name), limit_(memorylimit), held_(::memfd_create("quorbel-stdin", MFD_CLOEXEC)),
          inmemory_(static_cast<bool>(held_)) {}

    // Adds `size` bytes; false after a message. A memory file that is full
    // or refuses a write moves to the temporary file like one past the limit.
    bool add(const uint8_t *data, size_t size) {
        if (inmemory_) {
            if (size <= limit_ - std::min(limit_, size_) &&
                writeall(held_.get(), data, size) == 0) {
                size_ += size;
                return true;
            }
            if (!spill())
                return false;
        } else if (!held_ && !spill()) {
            return false;
        }
        return append(data, size);
    }

    uint64_t held() const { return inmemory_ ? size_ : 0; }

    // The descriptor, at offset 0; -1 after a message.
    int finish() {
        if (!held_ && !spill())
            return -1;
        if (::lseek(held_.get(), 0, SEEK_SET) != 0) {
            reporterror(name_, msg_cannotread, errno);
            return -1;
        }
        return held_.release();
    }

private:
    // Moves the bytes held in memory into a new temporary file, which then
    // takes all further bytes.
    bool spill() {
        dir_ = temporarydirectory();
        int err = 0;
        uniquefd file(unnamedfile(dir_, err));
        if (!file)
            return report(name_, msg_cannotspool, dir_.c_str(), std::strerror(err));
        if (inmemory_ && size_ > 0) {
            if (const int copyerr = copybytes(held_.get(), file.get(), size_, false))
                return report(name_, msg_cannotspool, dir_.c_str(), std::strerror(copyerr));
        }
        held_ = std::move(file);
        inmemory_ = false;
        return true;
    }

    bool append(const uint8_t *data, size_t size) {
        if (const int err = writeall(held_.get(), data, size))
            return report(name_, msg_cannotspool, dir_.c_str(), std::strerror(err));
        size_ += size;
        return true;
    }

    const char *name_;  // what messages call the input
    uint64_t limit_;
    uniquefd held_;
    bool inmemory_;
    uint64_t size_ = 0;  // bytes held
    std::string dir_;    // of the temporary file
};

}  // namespace

int spoolinput(int fd, const char *name, uint64_t memorylimit, uint64_t *held) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        reporterror(name, msg_cannotread, errno);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        report(name, msg_directory);
        return -1;
    }
    spool bytes(name, memorylimit);
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        const ssize_t n = readsome(fd, buffer.data(), buffer.size());
        if (n < 0) {
            reporterror(name, msg_cannotread, errno);
            return -1;
        }
        if (n == 0) {
            if (held)
                *held = bytes.held();
            return bytes.finish();
        }
        if (!bytes.add(buffer.data(), static_cast<size_t>(n)))
            return -1;
    }
}

int spoolstandardinput(uint64_t memorylimit, uint64_t *held) {
    return spoolinput(STDIN_FILENO, stdinname, memorylimit, held);
}

}  // namespace quorbel
