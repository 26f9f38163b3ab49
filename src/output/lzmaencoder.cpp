#include "lzmaencoder.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace quorbel {

namespace {

// Preset 2, liblzma's fast mode with a deep search. On strips of 192 KiB
// its files are from as small as preset 6 makes them to a third larger,
// depending on the image (5% on photographs), in a third to an eighth of
// the time; libtiff's own codec at preset 6 made them larger still.
constexpr uint32_t lzmapreset = 2;

lzma_options_lzma stripoptions(uint64_t stripbytes) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, lzmapreset);
    // A dictionary larger than the strip holds nothing more to match.
    const uint64_t wanted = std::max<uint64_t>(stripbytes, LZMA_DICT_SIZE_MIN);
    options.dict_size = static_cast<uint32_t>(std::min<uint64_t>(wanted, options.dict_size));
    return options;
}

}  // namespace

uint64_t lzmaencodermemory(uint64_t stripbytes) {
    lzma_options_lzma options = stripoptions(stripbytes);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_encoder_memusage(filters);
}

void differencerows(uint8_t *data, size_t size, size_t rowbytes, size_t stride) {
    if (stride == 0 || rowbytes <= stride)
        return;
    for (size_t row = 0; row + rowbytes <= size; row += rowbytes) {
        uint8_t *samples = data + row;
        for (size_t i = rowbytes - 1; i >= stride; i--)
            samples[i] = static_cast<uint8_t>(samples[i] - samples[i - stride]);
    }
}

lzmablocks::~lzmablocks() {
    for (const block &b : blocks_)
        std::free(b.data);
}

void *lzmablocks::take(void *self, size_t count, size_t size) {
    auto &blocks = static_cast<lzmablocks *>(self)->blocks_;
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    for (block &b : blocks)
        if (!b.used && b.size == bytes) {
            b.used = true;
            return b.data;
        }
    try {
        blocks.reserve(blocks.size() + 1);
    } catch (const std::bad_alloc &) {
        return nullptr;  // liblzma reports it as refused memory
    }
    void *data = std::malloc(std::max<size_t>(bytes, 1));
    if (data)
        blocks.push_back({data, bytes, true});
    return data;
}

void lzmablocks::give(void *self, void *data) {
    for (block &b : static_cast<lzmablocks *>(self)->blocks_)
        if (b.data == data)
            b.used = false;
}

lzmaencoder::lzmaencoder(uint64_t stripbytes) : options_(stripoptions(stripbytes)) {
    stream_.allocator = blocks_.allocator();
}

lzmaencoder::~lzmaencoder() { lzma_end(&stream_); }

bool lzmaencoder::encode(const uint8_t *data, size_t size, std::vector<uint8_t> &out) {
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options_}, {LZMA_VLI_UNKNOWN, nullptr}};
    // A stream of its own for every strip; the tables liblzma frees and
    // asks for again come back from blocks_.
    lzma_ret ret = lzma_stream_encoder(&stream_, filters, LZMA_CHECK_NONE);
    if (ret == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    if (ret != LZMA_OK)
        return false;
    out.resize(lzma_stream_buffer_bound(size));
    stream_.next_in = data;
    stream_.avail_in = size;
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    // The buffer holds the worst case, so the stream always finishes.
    do
        ret = lzma_code(&stream_, LZMA_FINISH);
    while (ret == LZMA_OK && stream_.avail_out > 0);
    if (ret == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    if (ret != LZMA_STREAM_END)
        return false;
    out.resize(out.size() - stream_.avail_out);
    return true;
}

}  // namespace quorbel
