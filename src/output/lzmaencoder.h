// LZMA blocks, strips or tiles, encoded here rather than by libtiff's
// codec. The codec sets up its preset's whole dictionary (8 MiB at the
// default preset, about 94 MiB of encoder state a thread) for blocks of a
// few hundred KiB, and clears match tables of that size for every block.
// Here the dictionary is sized to the block, which finds the same matches
// with a small fraction of the memory and of the set-up. Each block is a
// complete .xz stream of one LZMA2 filter and no check, as libtiff writes
// it and every TIFF reader decodes it.
#ifndef QUORBEL_LZMAENCODER_H
#define QUORBEL_LZMAENCODER_H

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorbel {

// The encoder's own state for strips of `stripbytes`, as liblzma reports
// it for the options used.
uint64_t lzmaencodermemory(uint64_t stripbytes);

// Horizontal differencing of 8-bit samples, TIFF's predictor 2, in place:
// each sample less the one `stride` bytes before it in its row.
void differencerows(uint8_t *data, size_t size, size_t rowbytes, size_t stride);

// liblzma frees its encoder's tables when the stream is set up again and
// allocates them afresh, for every strip; untouched, they would cost every
// strip its page faults. The blocks are kept here and handed out again to
// the request of the same size, which the next strip makes.
class lzmablocks {
public:
    lzmablocks() = default;
    ~lzmablocks();
    lzmablocks(const lzmablocks &) = delete;
    lzmablocks &operator=(const lzmablocks &) = delete;

    const lzma_allocator *allocator() const { return &allocator_; }

private:
    struct block {
        void *data;
        size_t size;
        bool used;
    };
    static void *take(void *self, size_t count, size_t size);
    static void give(void *self, void *data);

    std::vector<block> blocks_;
    const lzma_allocator allocator_{take, give, this};
};

class lzmaencoder {
public:
    explicit lzmaencoder(uint64_t stripbytes);
    ~lzmaencoder();
    lzmaencoder(const lzmaencoder &) = delete;
    lzmaencoder &operator=(const lzmaencoder &) = delete;

    // Encodes `size` bytes into `out`, replacing what it held. Throws
    // std::bad_alloc when memory is refused; false on any other failure.
    bool encode(const uint8_t *data, size_t size, std::vector<uint8_t> &out);

private:
    lzma_options_lzma options_{};
    lzmablocks blocks_;                      // outlives the stream
    lzma_stream stream_ = LZMA_STREAM_INIT;  // kept from strip to strip
};

}  // namespace quorbel

#endif
