// A TIFF held in memory, written and read through the library like a file.
// It lets the tool try the output's fields and codec on a scratch image
// before anything touches the disk.
#ifndef QUORBEL_MEMTIFF_H
#define QUORBEL_MEMTIFF_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "clientfile.h"
#include "tiffhandle.h"

namespace quorbel {

class memtiff {
public:
    memtiff() = default;
    memtiff(const memtiff &) = delete;
    memtiff &operator=(const memtiff &) = delete;

    // Opens a handle on an empty image with `mode` ("w" or "w8"); `name`
    // is what the library's messages name. Null on failure.
    TIFF *open(const char *name, const char *mode, TIFFOpenOptions *options = nullptr);

    // Closes the handle, which writes the directory; false when that fails.
    bool close();

    // Frees the handle without writing anything: for a scratch image that
    // was only asked about its fields, whose directory no one reads.
    void discard();

    // The file as the library sees it (see openclient).
    tmsize_t readbytes(void *data, tmsize_t size);
    tmsize_t writebytes(const void *data, tmsize_t size) noexcept;
    toff_t seek(toff_t offset, int whence) {
        return seekto(position_, bytes_.size(), offset, whence);
    }
    uint64_t filesize() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    uint64_t position_ = 0;
    tiffhandle handle_;  // declared last: closed before the bytes go
};

}  // namespace quorbel

#endif
