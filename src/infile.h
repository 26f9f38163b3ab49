// The input file behind a libtiff handle, read through a large buffer: the
// library reads each strip or scanline with a seek and a read of its own,
// and reading ahead turns those into few large reads. Each handle has a
// file and a buffer of its own, so threads can read the same input at once.
#ifndef QUORBEL_INFILE_H
#define QUORBEL_INFILE_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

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

private:
    static tmsize_t readproc(thandle_t, void *, tmsize_t);
    static tmsize_t writeproc(thandle_t, void *, tmsize_t);
    static toff_t seekproc(thandle_t, toff_t, int);
    static int closeproc(thandle_t);
    static toff_t sizeproc(thandle_t);
    static int mapproc(thandle_t, void **, toff_t *);
    static void unmapproc(thandle_t, void *, toff_t);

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
