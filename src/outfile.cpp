#include "outfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorbel {

namespace {

constexpr size_t buffersize = size_t{4} << 20;

outfile *self(thandle_t h) { return static_cast<outfile *>(h); }

}  // namespace

// A run that stops early keeps in the file what was written before.
outfile::~outfile() {
    if (fd_ >= 0) {
        drain();
        ::close(fd_);
    }
}

TIFF *outfile::open(const char *name, const char *mode) {
    name_ = name;
    fd_ = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        TIFFErrorExt(nullptr, "TIFFOpen", "%s: %s", name, std::strerror(errno));
        return nullptr;
    }
    buffer_.resize(buffersize);
    return TIFFClientOpen(name, mode, this, readproc, writeproc, seekproc, closeproc, sizeproc,
                          mapproc, unmapproc);
}

bool outfile::writeat(uint64_t offset, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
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

bool outfile::drain() {
    const bool ok = error_ == 0 && writeat(bufferstart_, buffer_.data(), buffered_);
    bufferstart_ += buffered_;
    buffered_ = 0;
    return ok;
}

tmsize_t outfile::write(const uint8_t *data, tmsize_t size) {
    if (error_ != 0)
        return -1;
    const size_t n = static_cast<size_t>(size);
    if (position_ != bufferstart_ + buffered_ || buffered_ + n > buffer_.size()) {
        if (!drain())
            return -1;
        bufferstart_ = position_;
    }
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
    const bool drained = drain();
    const int closed = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    if (drained && closed == 0)
        return true;
    TIFFErrorExt(nullptr, name_, "Write error: %s",
                 std::strerror(error_ != 0 ? error_ : errno));
    return false;
}

tmsize_t outfile::readproc(thandle_t h, void *data, tmsize_t size) {
    outfile *f = self(h);
    if (!f->drain())
        return -1;
    const ssize_t n = ::pread(f->fd_, data, static_cast<size_t>(size),
                              static_cast<off_t>(f->position_));
    if (n > 0)
        f->position_ += static_cast<uint64_t>(n);
    return n;
}

tmsize_t outfile::writeproc(thandle_t h, void *data, tmsize_t size) {
    return self(h)->write(static_cast<const uint8_t *>(data), size);
}

toff_t outfile::seekproc(thandle_t h, toff_t offset, int whence) {
    outfile *f = self(h);
    switch (whence) {
    case SEEK_SET: f->position_ = offset; break;
    case SEEK_CUR: f->position_ += offset; break;
    case SEEK_END: f->position_ = f->size_ + offset; break;
    default: return static_cast<toff_t>(-1);
    }
    return f->position_;
}

int outfile::closeproc(thandle_t) { return 0; }  // finish() closes, and checks

toff_t outfile::sizeproc(thandle_t h) { return self(h)->size_; }

int outfile::mapproc(thandle_t, void **, toff_t *) { return 0; }

void outfile::unmapproc(thandle_t, void *, toff_t) {}

}  // namespace quorbel
