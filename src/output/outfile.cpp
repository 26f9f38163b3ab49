#include "outfile.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "messages.h"
#include "sizes.h"
#include "wholeio.h"

namespace quorbel {

namespace {

constexpr size_t buffersize = writebuffersize;
constexpr size_t lendmin = 4096;  // smaller pieces are cheaper copied

}  // namespace

TIFF *outfile::open(const char *name, bool durable, const char *mode, TIFFOpenOptions *options,
                    directorysyncs *owed) {
    name_ = outputlabel(name);
    try {
        buffer_.reset(new uint8_t[buffersize]);
        capacity_ = buffersize;
    } catch (const std::bad_alloc &) {
        reporterror(name_, msg_cannotcreate, ENOMEM);
        return nullptr;
    }
    if (!file_.open(name, durable, owed))
        return nullptr;
    fd_ = file_.fd();
    if (file_.syncsfile())
        sending_.start(fd_);
    return openclient(name_, mode, this, options);
}

bool outfile::writeat(uint64_t offset, const uint8_t *data, size_t size) {
    if (const int err = writeallat(fd_, data, size, offset)) {
        error_ = err;
        return false;
    }
    startwriteback(offset, size);
    return true;
}

bool outfile::drain() {
    const bool ok = error_ == 0 && writeat(bufferstart_, buffer_.get(), buffered_);
    // Moves on even after a failed write: the bytes are dropped, but error_ already dooms the run.
    bufferstart_ += buffered_;
    buffered_ = 0;
    return ok;
}

bool outfile::lend(bool on) {
    // Turning lending off must flush, as the caller may reuse its memory afterwards.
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
        offset += done;
        while (at < lent_.size() && done >= lent_[at].iov_len)
            done -= lent_[at++].iov_len;
        if (done > 0) {
            lent_[at].iov_base = static_cast<uint8_t *>(lent_[at].iov_base) + done;
            lent_[at].iov_len -= done;
        }
    }
    if (error_ == 0)
        startwriteback(lentstart_, offset - lentstart_);
    lent_.clear();
    lentbytes_ = 0;
    return error_ == 0;
}

// A synced output waits at its end for the disk to take every byte; the
// bytes of a band sent on their way as soon as they are written, the disk
// takes them while the next bands are made, and the sync at the end has
// little left to wait for (writeback.h).
void outfile::startwriteback(uint64_t offset, uint64_t size) { sending_.advance(offset + size); }

tmsize_t outfile::write(const uint8_t *data, tmsize_t size) {
    if (error_ != 0)
        return -1;
    const size_t n = static_cast<size_t>(size);
    if (lending_ && n >= lendmin) {
        if (buffered_ > 0 && !drain())
            return -1;
        // One call writes at one offset, so the pieces must be contiguous: after 8192 bytes lent
        // from 0, a piece at 8192 joins them, one at 20000 flushes them first.
        if (!lent_.empty() && position_ != lentstart_ + lentbytes_ && !flushlent())
            return -1;
        if (lent_.empty())
            lentstart_ = position_;
        lent_.push_back({const_cast<uint8_t *>(data), n});
        lentbytes_ += n;
        position_ += n;
        size_ = std::max(size_, position_);
        bufferstart_ = position_;
        return size;
    }
    if (!lent_.empty() && !flushlent())
        return -1;
    // The buffer holds one contiguous run: with 100 bytes from offset 1000, a write at 1100 joins
    // it, one at 1200 drains it first.
    if (position_ != bufferstart_ + buffered_ || buffered_ + n > capacity_) {
        if (!drain())
            return -1;
        bufferstart_ = position_;
    }
    // Too large for even an empty buffer; the condition above has already drained it, so order is
    // kept.
    if (n > capacity_) {
        if (!writeat(position_, data, n))
            return -1;
        bufferstart_ = position_ + n;
    } else {
        std::memcpy(buffer_.get() + buffered_, data, n);
        buffered_ += n;
    }
    position_ += n;
    size_ = std::max(size_, position_);
    return size;
}

bool outfile::finish() {
    const bool written = flushlent() && drain();
    sending_.stop();  // before the sync, and before the descriptor may close
    if (!written) {
        explain();
        file_.discard();
        return false;
    }
    // Released first: from the commit on, the run only exits.
    buffer_.reset();
    capacity_ = 0;
    std::vector<struct iovec>().swap(lent_);
    return file_.commit(size_);
}

// A write into an unnamed temporary file names its directory: the fault
// is there, not where the output goes.
void outfile::explain() const {
    if (error_ == 0)
        return;
    if (!file_.scratchdir().empty())
        reporterror(name_, msg_temporary, error_);
    else
        reporterror(name_, msg_system, error_);
}

bool outfile::put(uint64_t offset, const void *data, size_t size) {
    // The position is not restored, so the library must seek before its own next access.
    position_ = offset;
    return writebytes(data, static_cast<tmsize_t>(size)) == static_cast<tmsize_t>(size);
}

toff_t outfile::seek(toff_t offset, int whence) {
    if (whence == SEEK_END && landing_ != nolanding) {
        const uint64_t end = landing_;
        // Cleared on use, so that later seeks to the end get the real size and landed() can tell
        // it was taken.
        landing_ = nolanding;
        return seekto(position_, end, offset, whence);
    }
    return seekto(position_, size_, offset, whence);
}

tmsize_t outfile::readbytes(void *data, tmsize_t size) noexcept {
    // pread sees only what has reached the file, so pending bytes go out first.
    if (!flushlent() || !drain())
        return -1;
    const ssize_t n = ::pread(fd_, data, static_cast<size_t>(size), static_cast<off_t>(position_));
    if (n > 0)
        position_ += static_cast<uint64_t>(n);
    return n;
}

// Memory refused while keeping a lent piece fails the write, like any
// other write error.
tmsize_t outfile::writebytes(const void *data, tmsize_t size) noexcept {
    try {
        return write(static_cast<const uint8_t *>(data), size);
    } catch (const std::bad_alloc &) {
        if (error_ == 0)
            error_ = ENOMEM;
        return -1;
    }
}

}  // namespace quorbel
