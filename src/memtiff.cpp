/*
 * Lets the library read and write a TIFF held in memory, through callbacks that share one buffer
 * and one position. open passes the object itself as the library's handle, so the object must stay
 * at the same address until the TIFF is closed.
 */
#include "memtiff.h"

#include <algorithm>
#include <cstring>

namespace quorbel {

namespace {

memtiff *self(thandle_t h) { return static_cast<memtiff *>(h); }

}  // namespace

TIFF *memtiff::open(const char *name, const char *mode, TIFFOpenOptions *options) {
    handle_.reset(TIFFClientOpenExt(name, mode, this, readproc, writeproc, seekproc, closeproc,
                                    sizeproc, mapproc, unmapproc, options));
    return handle_.get();
}

bool memtiff::close() {
    if (!handle_)
        return false;
    // The flush comes first because closing the handle returns no result that could reveal a
    // failed write.
    const bool flushed = TIFFFlush(handle_.get()) != 0;
    handle_.reset();
    return flushed;
}

tmsize_t memtiff::readproc(thandle_t h, void *data, tmsize_t size) {
    memtiff *m = self(h);
    if (size < 0 || m->position_ >= m->bytes_.size())
        return 0;
    const uint64_t left = m->bytes_.size() - m->position_;
    // At position 6 of 10 bytes, a request for 8 copies 4.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
    std::memcpy(data, m->bytes_.data() + m->position_, n);
    m->position_ += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t memtiff::writeproc(thandle_t h, void *data, tmsize_t size) {
    memtiff *m = self(h);
    if (size < 0)
        return -1;
    // Writes overwrite in place and grow the buffer only past its end: 8 bytes at position 6 make
    // it 14 long.
    const uint64_t end = m->position_ + static_cast<uint64_t>(size);
    if (end > m->bytes_.size())
        m->bytes_.resize(static_cast<size_t>(end));
    std::memcpy(m->bytes_.data() + m->position_, data, static_cast<size_t>(size));
    m->position_ = end;
    return size;
}

// The position may go beyond the end; the buffer grows only when something is written there.
toff_t memtiff::seekproc(thandle_t h, toff_t offset, int whence) {
    memtiff *m = self(h);
    switch (whence) {
    case SEEK_SET: m->position_ = offset; break;
    case SEEK_CUR: m->position_ += offset; break;
    case SEEK_END: m->position_ = m->bytes_.size() + offset; break;
    default: return static_cast<toff_t>(-1);
    }
    return m->position_;
}

int memtiff::closeproc(thandle_t) { return 0; }

toff_t memtiff::sizeproc(thandle_t h) { return self(h)->bytes_.size(); }

// Returning 0 declines mapping, so the library falls back on readproc.
int memtiff::mapproc(thandle_t, void **, toff_t *) { return 0; }

void memtiff::unmapproc(thandle_t, void *, toff_t) {}

}  // namespace quorbel
