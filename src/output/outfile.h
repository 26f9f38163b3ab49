// Where the output goes, behind a libtiff handle. The output is written
// into the temporary file its destination gives and put in place only once
// everything has been written, so a run that fails or is interrupted
// leaves the disk as it found it (see destination.h).
// Writes go through a large buffer: the library writes each strip with a
// seek and a write of its own, and buffering turns those into few large
// writes. Every write error is kept and fails the run; no exception leaves
// the library's calls into it.
#ifndef QUORBEL_OUTFILE_H
#define QUORBEL_OUTFILE_H

#include <sys/types.h>
#include <sys/uio.h>
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "clientfile.h"
#include "destination.h"
#include "writeback.h"

namespace quorbel {

class outfile {
public:
    outfile() = default;
    outfile(const outfile &) = delete;
    outfile &operator=(const outfile &) = delete;

    // Creates the file the output is written into and opens a TIFF handle
    // on it with `mode` ("w", or "w8" for BigTIFF). Null, with a message
    // naming the output, when it cannot be created (a directory, a missing
    // one). "-" is standard output. `durable`: synced as it is put in
    // place, the directory's sync left to `owed` where it is given (see
    // destination.h).
    TIFF *open(const char *name, bool durable, const char *mode, TIFFOpenOptions *options,
               directorysyncs *owed = nullptr);

    // After the handle has been flushed and closed: writes out what is
    // buffered and puts the output in place (destination::commit). False,
    // with a message, if any of it failed; then nothing new is left.
    bool finish();

    // Prints the system's reason for a failed write, if one was seen.
    void explain() const;

    // While on, large writes are not copied: they are written from the
    // caller's memory, which must stay as it is until lend(false) returns.
    // False when writing what was lent failed.
    bool lend(bool on);

    // The tool's own bytes among the library's: writes `size` bytes at
    // `offset`, through the buffer. False when the write failed.
    bool put(uint64_t offset, const void *data, size_t size);

    // Where the library's next new raw strip or tile lands: the library
    // appends one where it finds the end of the file, so the next time it
    // seeks to the end, and only then, it is taken to `offset` instead.
    // The caller checks the offset the library recorded.
    void landnext(uint64_t offset) { landing_ = offset; }
    // Whether the library took the landing; it is dropped either way.
    bool landed() {
        const bool took = landing_ == nolanding;
        landing_ = nolanding;
        return took;
    }

    // The file as the library sees it (see openclient).
    tmsize_t readbytes(void *data, tmsize_t size) noexcept;
    tmsize_t writebytes(const void *data, tmsize_t size) noexcept;
    toff_t seek(toff_t offset, int whence);
    uint64_t filesize() const { return size_; }

private:
    tmsize_t write(const uint8_t *data, tmsize_t size);
    bool drain();
    bool flushlent();
    bool writeat(uint64_t offset, const uint8_t *data, size_t size);
    void startwriteback(uint64_t offset, uint64_t size);

    const char *name_ = "";  // as messages name the output
    destination file_;
    int fd_ = -1;        // file_'s
    writeback sending_;  // when file_ is synced; declared after it: stopped first
    // Not zero-filled: its pages are touched only as far as writes fill it.
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t buffered_ = 0;
    uint64_t bufferstart_ = 0;  // file offset of buffer_[0]
    uint64_t position_ = 0;     // where the library's next write goes
    uint64_t size_ = 0;
    int error_ = 0;  // the first write error's errno
    static constexpr uint64_t nolanding = UINT64_MAX;
    uint64_t landing_ = nolanding;  // see landnext
    bool lending_ = false;
    std::vector<struct iovec> lent_;  // pieces of the caller's, from lentstart_ on
    uint64_t lentstart_ = 0;
    size_t lentbytes_ = 0;
};

}  // namespace quorbel

#endif
