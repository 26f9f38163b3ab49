// The output file behind a libtiff handle, with a large write buffer: the
// library writes each strip with a seek and a write of its own, and
// buffering turns those into few large writes. Every write error is kept
// and fails the run.
#ifndef QUORBEL_OUTFILE_H
#define QUORBEL_OUTFILE_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

namespace quorbel {

class outfile {
public:
    outfile() = default;
    outfile(const outfile &) = delete;
    outfile &operator=(const outfile &) = delete;
    ~outfile();

    // Creates (or truncates) `name` and opens a TIFF handle on it with
    // `mode` ("w", or "w8" for BigTIFF). Null on failure, which is reported
    // through the library's error handler, as the library itself would.
    TIFF *open(const char *name, const char *mode);

    // Writes out what is buffered and closes the file, after the handle
    // has been flushed and closed. False, with a message through the
    // library's error handler, if any write or the close failed.
    bool finish();

private:
    static tmsize_t readproc(thandle_t, void *, tmsize_t);
    static tmsize_t writeproc(thandle_t, void *, tmsize_t);
    static toff_t seekproc(thandle_t, toff_t, int);
    static int closeproc(thandle_t);
    static toff_t sizeproc(thandle_t);
    static int mapproc(thandle_t, void **, toff_t *);
    static void unmapproc(thandle_t, void *, toff_t);

    tmsize_t write(const uint8_t *data, tmsize_t size);
    bool drain();
    bool writeat(uint64_t offset, const uint8_t *data, size_t size);

    const char *name_ = "";
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    size_t buffered_ = 0;
    uint64_t bufferstart_ = 0;  // file offset of buffer_[0]
    uint64_t position_ = 0;     // where the library's next write goes
    uint64_t size_ = 0;
    int error_ = 0;             // the first write error's errno
};

}  // namespace quorbel

#endif
