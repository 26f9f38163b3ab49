// A libtiff handle on a file of the tool's own: the class behind it reads,
// writes, seeks and sizes, and the library never maps it. One wiring for
// the input, the output and the scratch images.
#ifndef QUORBEL_CLIENTFILE_H
#define QUORBEL_CLIENTFILE_H

#include <tiffio.h>

#include <cstdint>
#include <cstdio>

namespace quorbel {

// Moves `position` as lseek would, in a file of `size` bytes; the new
// position, or -1 for an unknown `whence`.
inline toff_t seekto(uint64_t &position, uint64_t size, toff_t offset, int whence) {
    switch (whence) {
    case SEEK_SET:
        position = offset;
        break;
    case SEEK_CUR:
        position += offset;
        break;
    case SEEK_END:
        position = size + offset;
        break;
    default:
        return static_cast<toff_t>(-1);
    }
    return position;
}

// Opens a handle whose file is `self`, which provides
//   tmsize_t readbytes(void *, tmsize_t), tmsize_t writebytes(const void *, tmsize_t),
//   toff_t seek(toff_t, int) and uint64_t filesize().
// Closing the handle leaves the file to its owner.
template <typename file>
TIFF *openclient(const char *name, const char *mode, file *self, TIFFOpenOptions *options) {
    return TIFFClientOpenExt(
        name, mode, self,
        [](thandle_t h, void *data, tmsize_t size) {
            return size < 0 ? tmsize_t{-1} : static_cast<file *>(h)->readbytes(data, size);
        },
        [](thandle_t h, void *data, tmsize_t size) {
            return size < 0 ? tmsize_t{-1} : static_cast<file *>(h)->writebytes(data, size);
        },
        [](thandle_t h, toff_t offset, int whence) {
            return static_cast<file *>(h)->seek(offset, whence);
        },
        [](thandle_t) { return 0; },
        [](thandle_t h) { return static_cast<toff_t>(static_cast<file *>(h)->filesize()); },
        [](thandle_t, void **, toff_t *) { return 0; }, [](thandle_t, void *, toff_t) {}, options);
}

}  // namespace quorbel

#endif
