/*
 * Gathers the library's writes into large ones and puts the result in place only once it is
 * complete. Opening picks a device, written directly, or a temporary file beside the target. Small
 * writes are copied into a buffer and large ones may be lent, kept as pointers for one gathered
 * write; at most one of the two holds bytes at a time, so overlapping writes land in order. The
 * first write error stays in error_ and stops later writes. finish() must come last: it flushes,
 * closes and renames, and without its success the temporary file is removed.
 */
#include "outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "messages.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr size_t buffersize = writebuffersize;
constexpr size_t lendmin = 4096;  // smaller pieces are cheaper copied

}  // namespace

// After a successful finish() the descriptor is -1 and temporary_ is empty, so nothing is left to
// do here.
outfile::~outfile() {
    if (fd_ >= 0)
        ::close(fd_);
    discard();
}

void outfile::discard() {
    if (temporary_.empty())
        return;
    // Blocked so that no signal arrives between the unlink and the disarm, while the cleanup still
    // holds a name that is gone.
    blocksignals();
    ::unlink(temporary_.c_str());
    disarmcleanup();
    unblocksignals();
    temporary_.clear();
}

TIFF *outfile::open(const char *name, const char *mode, TIFFOpenOptions *options) {
    name_ = name;
    struct stat st;
    const bool exists = ::stat(name, &st) == 0;
    const bool opened = exists && !S_ISREG(st.st_mode) ? opendevice(name)
                                                       : opentemporary(name, exists, st.st_mode);
    if (!opened)
        return nullptr;
    buffer_.resize(buffersize);
    return openclient(name, mode, this, options);
}

// A device is written in place, as a plain create would; the library seeks
// back to write its directory, so a pipe cannot hold a TIFF.
bool outfile::opendevice(const char *name) {
    struct stat st;
    if (::stat(name, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return report(name, msg_notseekable);
    fd_ = ::open(name, O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        return reporterror(name, msg_cannotcreate, errno);
    if (::lseek(fd_, 0, SEEK_CUR) < 0)
        return report(name, msg_notseekable);
    return true;
}

// The temporary file sits in the output's own directory, so the rename is
// atomic; a symbolic link keeps pointing at the file it names.
bool outfile::opentemporary(const char *name, bool exists, mode_t existingmode) {
    if (*name == '\0')
        return reporterror(name, msg_cannotcreate, ENOENT);
    target_ = name;
    struct stat link;
    if (exists && ::lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char *resolved = ::realpath(name, nullptr)) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    // Replacing a file keeps its permissions and, as a plain create would,
    // needs leave to write it.
    if (exists && ::access(target_.c_str(), W_OK) != 0)
        return reporterror(name, msg_cannotcreate, errno);
    if (exists) {
        mode_ = existingmode & 0777;
    } else {
        // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
        // 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // dir keeps its slash: "maps/out.tif" gives "maps/.out.tif.quorbel-XXXXXX".
    std::string pattern = dir + "." + base + ".quorbel-XXXXXX";
    blocksignals();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    // Saved before the calls below can change errno.
    const int err = errno;
    if (fd_ >= 0) {
        temporary_ = pattern;
        armcleanup(temporary_.c_str());
    }
    unblocksignals();
    if (fd_ < 0)
        return reporterror(name, msg_cannotcreate, err);
    return true;
}

bool outfile::writeat(uint64_t offset, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a full disk; retrying it could loop forever.
        if (n <= 0) {
            error_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The buffer is emptied even on failure: its bytes are dropped, and error_ makes finish() fail.
bool outfile::drain() {
    const bool ok = error_ == 0 && writeat(bufferstart_, buffer_.data(), buffered_);
    bufferstart_ += buffered_;
    buffered_ = 0;
    return ok;
}

// While lending is on, a caller's large pieces must stay alive and unchanged until they are
// flushed; turning it off flushes them.
bool outfile::lend(bool on) {
    const bool flushed = on || flushlent();
    lending_ = on;
    return flushed;
}

// Writes the lent pieces, contiguous from lentstart_, with as few calls as
// the system allows.
bool outfile::flushlent() {
    size_t at = 0;
    uint64_t offset = lentstart_;
    while (error_ == 0 && at < lent_.size()) {
        const int count = static_cast<int>(std::min<size_t>(lent_.size() - at, IOV_MAX));
        const ssize_t n = ::pwritev(fd_, lent_.data() + at, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : ENOSPC;
            break;
        }
        // Skip what was written; a short write leaves part of a piece.
        size_t done = static_cast<size_t>(n);
        // With pieces of 5000 and 6000 bytes and 7000 written, the first is skipped, done falls to
        // 2000, and the second resumes 2000 bytes in with 4000 left.
        offset += done;
        while (at < lent_.size() && done >= lent_[at].iov_len)
            done -= lent_[at++].iov_len;
        if (done > 0) {
            lent_[at].iov_base = static_cast<uint8_t *>(lent_[at].iov_base) + done;
            lent_[at].iov_len -= done;
        }
    }
    lent_.clear();
    lentbytes_ = 0;
    return error_ == 0;
}

tmsize_t outfile::write(const uint8_t *data, tmsize_t size) {
    if (error_ != 0)
        return -1;
    const size_t n = static_cast<size_t>(size);
    if (lending_ && n >= lendmin) {
        if (buffered_ > 0 && !drain())
            return -1;
        // One gathered write covers a single contiguous range, so a seek elsewhere ends the run.
        if (!lent_.empty() && position_ != lentstart_ + lentbytes_ && !flushlent())
            return -1;
        if (lent_.empty())
            lentstart_ = position_;
        lent_.push_back({const_cast<uint8_t *>(data), n});
        lentbytes_ += n;
        position_ += n;
        size_ = std::max(size_, position_);
        // Keeps the empty buffer in step, so that a small write following on needs no drain.
        bufferstart_ = position_;
        return size;
    }
    if (!lent_.empty() && !flushlent())
        return -1;
    // The buffer holds one contiguous range: a write elsewhere, or one that does not fit, empties
    // it and starts again at position_.
    if (position_ != bufferstart_ + buffered_ || buffered_ + n > buffer_.size()) {
        if (!drain())
            return -1;
        bufferstart_ = position_;
    }
    // Too big for the buffer even when empty; the drain above has already run, so order is kept.
    if (n > buffer_.size()) {
        if (!writeat(position_, data, n))
            return -1;
        bufferstart_ = position_ + n;
    } else {
        std::memcpy(buffer_.data() + buffered_, data, n);
        buffered_ += n;
    }
    position_ += n;
    size_ = std::max(size_, position_);
    return size;
}

bool outfile::finish() {
    const bool drained = flushlent() && drain();
    // mkostemp creates the file with mode 0600, so the final permissions are set here, before the
    // rename makes it visible.
    const bool permitted = temporary_.empty() || ::fchmod(fd_, mode_) == 0;
    const int err = errno;
    const int closed = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    if (!drained || !permitted || closed != 0) {
        // The earliest failure is the one named: a write's, then fchmod's, then close's.
        reporterror(name_, "%s: %s\n", error_ != 0 ? error_ : !permitted ? err : errno);
        discard();
        return false;
    }
    // A device was written in place and has nothing to rename.
    if (temporary_.empty())
        return true;
    // The rename and the disarm must look like one step to a signal, since the temporary name no
    // longer exists after the rename.
    blocksignals();
    const bool renamed = ::rename(temporary_.c_str(), target_.c_str()) == 0;
    const int renameerr = errno;
    if (renamed) {
        disarmcleanup();
        temporary_.clear();
    }
    unblocksignals();
    if (!renamed) {
        reporterror(name_, "%s: %s\n", renameerr);
        discard();
    }
    return renamed;
}

void outfile::explain() const {
    if (error_ != 0)
        reporterror(name_, "%s: %s\n", error_);
}

// Pending bytes go out first, so that the library reads back what it has just written.
tmsize_t outfile::readbytes(void *data, tmsize_t size) {
    if (!flushlent() || !drain())
        return -1;
    const ssize_t n = ::pread(fd_, data, static_cast<size_t>(size), static_cast<off_t>(position_));
    if (n > 0)
        position_ += static_cast<uint64_t>(n);
    return n;
}

tmsize_t outfile::writebytes(const void *data, tmsize_t size) {
    return write(static_cast<const uint8_t *>(data), size);
}

}  // namespace quorbel
