// Ownership of libtiff handles and buffers: each way out of the conversion
// releases what it holds.
#ifndef QUORBEL_TIFFHANDLE_H
#define QUORBEL_TIFFHANDLE_H

#include <tiffio.h>

#include <cstdint>
#include <memory>

namespace quorbel {

struct tiffcloser {
    void operator()(TIFF *tif) const { TIFFClose(tif); }
};
using tiffhandle = std::unique_ptr<TIFF, tiffcloser>;

struct tifffreer {
    void operator()(void *p) const { _TIFFfree(p); }
};
using tiffbuffer = std::unique_ptr<uint8_t, tifffreer>;

// A buffer from the library's allocator; empty when size is 0 or the
// allocation fails.
inline tiffbuffer allocatebuffer(tmsize_t size) {
    return tiffbuffer(size > 0 ? static_cast<uint8_t *>(_TIFFmalloc(size)) : nullptr);
}

struct optionsfreer {
    void operator()(TIFFOpenOptions *o) const { TIFFOpenOptionsFree(o); }
};
using openoptions = std::unique_ptr<TIFFOpenOptions, optionsfreer>;

// Options for opening a handle: no single allocation of the library's
// above `maxalloc` bytes, its messages naming the handle's file and, when
// `quiet`, none of its warnings (for the
// scratch images the tool tries settings on, whose warnings the real
// output repeats).
openoptions makeoptions(uint64_t maxalloc, bool quiet);

}  // namespace quorbel

#endif
