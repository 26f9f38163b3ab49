// Encoding one block (a strip, or a tile) at a time with libtiff's own
// codec, away from the output file: the block is written into a scratch
// TIFF of the output's fields whose file keeps only the bytes of the block
// being written. The encoded bytes are then the output's raw strip or
// tile, so blocks can be encoded on any thread and written in order by
// one. LZMA blocks are encoded apart (lzmaencoder.h), with the predictor
// applied here.
#ifndef QUORBEL_BLOCKENCODER_H
#define QUORBEL_BLOCKENCODER_H

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "clientfile.h"
#include "lzmaencoder.h"
#include "outputfields.h"
#include "tiffhandle.h"

namespace quorbel {

class blockencoder {
public:
    blockencoder() = default;
    blockencoder(const blockencoder &) = delete;
    blockencoder &operator=(const blockencoder &) = delete;

    // Prepares to encode blocks with `fields` (an image of one block),
    // carrying from `in` as the output does. False when the library
    // refuses the fields.
    bool open(TIFF *in, const char *outname, bool bigtiff, const outputfields &fields);

    // Encodes `size` bytes as block `block` of the encoder's own image (a
    // plane's: its image has a block per plane) into `out`, replacing what
    // it held. `data` may be changed: the codec's predictor works in place.
    // Throws std::bad_alloc when memory for `out` is refused.
    bool encode(uint32_t block, uint8_t *data, tmsize_t size, std::vector<uint8_t> &out);

    // The file as the library sees it (see openclient).
    tmsize_t readbytes(void *data, tmsize_t size);
    tmsize_t writebytes(const void *data, tmsize_t size) noexcept;
    toff_t seek(toff_t offset, int whence) { return seekto(position_, size_, offset, whence); }
    uint64_t filesize() const { return size_; }

private:
    void setuplzma();
    bool encodelzma(uint8_t *data, tmsize_t size, std::vector<uint8_t> &out);

    std::unique_ptr<lzmaencoder> lzma_;  // set for LZMA output
    bool differencing_ = false;
    size_t rowbytes_ = 0, stride_ = 1;
    // The bytes written since the strip began, from `base_` on.
    std::vector<uint8_t> *pending_ = nullptr;
    uint64_t base_ = 0;
    bool contiguous_ = true;
    bool nomemory_ = false;  // a write failed for want of memory
    uint64_t position_ = 0;
    uint64_t size_ = 0;  // as if every byte had been kept
    tiffhandle handle_;  // declared last: closed first
};

}  // namespace quorbel

#endif
