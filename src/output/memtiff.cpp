#include "memtiff.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quorbel {

TIFF *memtiff::open(const char *name, const char *mode, TIFFOpenOptions *options) {
    handle_.reset(openclient(name, mode, this, options));
    return handle_.get();
}

bool memtiff::close() {
    if (!handle_)
        return false;
    // Closing a handle returns no status, so the flush is what shows whether the directory could
    // be written.
    const bool flushed = TIFFFlush(handle_.get()) != 0;
    handle_.reset();
    return flushed;
}

void memtiff::discard() {
    TIFF *tif = handle_.release();
    if (!tif)
        return;
    // The library flushes a handle open for writing as it frees it; one it
    // takes for read-only it only frees. The handle's close routine does
    // nothing (openclient), so the cleanup is all of a close.
    TIFFSetMode(tif, O_RDONLY);
    TIFFCleanup(tif);
}

tmsize_t memtiff::readbytes(void *data, tmsize_t size) {
    // Also keeps the subtraction below from wrapping when the position is past the end.
    if (position_ >= bytes_.size())
        return 0;
    const uint64_t left = bytes_.size() - position_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
    std::memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<tmsize_t>(n);
}

// Memory refused fails the write: nothing is thrown into the library.
tmsize_t memtiff::writebytes(const void *data, tmsize_t size) noexcept {
    const uint64_t end = position_ + static_cast<uint64_t>(size);
    try {
        // A write beyond the end zero-fills the gap: 4 bytes at 20 after 10 held make 24.
        if (end > bytes_.size())
            bytes_.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    std::memcpy(bytes_.data() + position_, data, static_cast<size_t>(size));
    position_ = end;
    return size;
}

}  // namespace quorbel
