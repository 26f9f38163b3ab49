// A TIFF held in memory, written and read through the library like a file.
// It lets the tool try the output's fields and codec on a scratch image
// before anything touches the disk.
#ifndef QUORBEL_MEMTIFF_H
#define QUORBEL_MEMTIFF_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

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
    TIFF *tif() const { return handle_.get(); }

    // Closes the handle, which writes the directory; false when that fails.
    bool close();

    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    static tmsize_t readproc(thandle_t, void *, tmsize_t);
    static tmsize_t writeproc(thandle_t, void *, tmsize_t);
    static toff_t seekproc(thandle_t, toff_t, int);
    static int closeproc(thandle_t);
    static toff_t sizeproc(thandle_t);
    static int mapproc(thandle_t, void **, toff_t *);
    static void unmapproc(thandle_t, void *, toff_t);

    std::vector<uint8_t> bytes_;
    uint64_t position_ = 0;
    tiffhandle handle_;  // declared last: closed before the bytes go
};

}  // namespace quorbel

#endif
