// The input file behind a libtiff handle, read through a large buffer: the
// library reads each strip or scanline with a seek and a read of its own,
// and reading ahead turns those into few large reads. Each handle has a
// file and a buffer of its own, so threads can read the same input at once.
#ifndef QUORBEL_INFILE_H
#define QUORBEL_INFILE_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "clientfile.h"

namespace quorbel {

class infile {
public:
    infile() = default;
    infile(const infile &) = delete;
    infile &operator=(const infile &) = delete;
    ~infile();

    // Opens `name` and a TIFF handle on it for reading. Null on failure,
    // which is reported through the library's error handler, as the
    // library itself would.
    TIFF *open(const char *name, TIFFOpenOptions *options);

    // Reads ahead no further than `end` (a file offset) until told
    // otherwise: where the blocks the reader is about to need end.
    void readuntil(uint64_t end) { end_ = end; }

    // The file as the library sees it (see openclient).
    tmsize_t readbytes(void *data, tmsize_t size);
    tmsize_t writebytes(const void *data, tmsize_t size);
    toff_t seek(toff_t offset, int whence) { return seekto(position_, size_, offset, whence); }
    uint64_t filesize() const { return size_; }

private:

    tmsize_t read(uint8_t *data, size_t size);

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    std::vector<uint8_t> buffer_;
    uint64_t bufferstart_ = 0;  // file offset of buffer_[0]
    size_t buffered_ = 0;       // valid bytes in buffer_
    uint64_t end_ = UINT64_MAX; // no read-ahead past this offset
};

}  // namespace quorbel

#endif
