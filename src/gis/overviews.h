// Overviews built from the full-resolution indices as the reader hands
// them on, in order, without holding the image: level k (factor f = 2^k)
// is ⌈W/f⌉ × ⌈H/f⌉. Nearest takes the index at column x·f, row y·f; mode
// the most frequent index of the block [x·f, (x+1)·f) × [y·f, (y+1)·f)
// clipped to the image, the lowest on a tie. Nearest keeps no rows, since
// level k is level k-1's nearest by 2; mode keeps a level's f rows. Each
// level's rows of indices go to a temporary file, read back when the
// level is converted after the main image.
//
// Transparency is one more class: a pixel is transparent where its mask
// bit is 0 or its index is the nodata index. Nearest takes the top-left
// pixel's index and transparency; mode counts the block's transparent
// pixels as one class, which loses a tie against any index. A transparent
// pixel that mode makes gets the nodata index, or index 0 without one.
// With mask bits, each level's bits go to a file of their own, rows of
// (width + 7) / 8 bytes, the first pixel in the high bit, 1 = opaque.
#ifndef QUORBEL_OVERVIEWS_H
#define QUORBEL_OVERVIEWS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crew.h"
#include "scratchfile.h"

namespace quorbel {

struct overviewlevel {
    uint32_t factor = 1;
    uint32_t width = 0, length = 0;
};

// The levels of factors 2, 4, 8, … down to the first that fits in one
// tile of `tilewidth` by `tilelength`; none when the image itself does.
std::vector<overviewlevel> overviewlevels(uint32_t width, uint32_t length, uint32_t tilewidth,
                                          uint32_t tilelength);

// What the builder is told of the full-resolution image's transparency.
struct buildertransparency {
    bool mask = false;    // rows come with their mask bits
    bool nodata = false;  // pixels of index `nodataindex` are transparent
    uint32_t nodataindex = 0;
};

// The bytes the builder keeps in memory beside its files, fed at most
// `feedrows` rows at a time.
uint64_t builderbytes(int method, const std::vector<overviewlevel> &levels, uint32_t width,
                      uint64_t indexbytes, bool mask, uint64_t feedrows);
// And, counting on more than one thread, until finish(): its copy of the
// rows fed.
uint64_t buildercopybytes(int method, uint32_t width, uint64_t indexbytes, bool mask,
                          uint64_t feedrows);

class modestripe;

class overviewbuilder {
public:
    overviewbuilder();
    overviewbuilder(const overviewbuilder &) = delete;
    overviewbuilder &operator=(const overviewbuilder &) = delete;
    ~overviewbuilder();

    // `method` is overviews_nearest or overviews_mode; indices are
    // `indexbytes` (1 or 2) each. Mode counts on up to `threads` threads,
    // the calling one included, with the same rows whatever their number.
    // False when a temporary file cannot be made.
    bool open(int method, const std::vector<overviewlevel> &levels, uint32_t width, uint32_t length,
              uint64_t indexbytes, const buildertransparency &clear = {}, unsigned threads = 1);

    // The next `count` full-resolution rows, in order, with their mask
    // bits when the builder was told of a mask; the rows need not outlive
    // the call. False when a write to a temporary file fails; throws
    // std::bad_alloc when memory is refused.
    bool feed(const uint8_t *rows, uint32_t count, const uint8_t *maskbits = nullptr);

    // After the last row: false when the files could not be written.
    bool finish();

    // The file holding level `level`'s rows of indices, one after another.
    int file(size_t level) const { return levels_[level].fd.get(); }
    // The file holding its rows of mask bits; -1 without a mask.
    int maskfile(size_t level) const { return levels_[level].maskfd.get(); }

private:
    struct built {
        overviewlevel shape;
        uniquefd fd;
        uniquefd maskfd;
        std::vector<uint8_t> row;      // nearest: its last row, which the next level reads
        std::vector<uint8_t> maskrow;  // nearest: its bits
        std::vector<uint8_t> pending;  // rows not yet written to the file
        std::vector<uint8_t> maskpending;
        uint64_t written = 0;
    };
    bool addrow(size_t level, const uint8_t *row, const uint8_t *bits);
    bool modefeed(const uint8_t *rows, uint32_t count, const uint8_t *maskbits);
    bool settle();
    bool takestripes();
    bool emitrow(built &l, const uint8_t *row, const uint8_t *bits);
    bool flush(built &l);

    int method_ = 0;
    uint32_t width_ = 0;
    uint64_t indexbytes_ = 1;
    uint32_t row_ = 0;  // full-resolution rows fed so far
    buildertransparency clear_;
    size_t maskrowbytes_ = 0;  // a full-resolution row's mask bits
    std::vector<built> levels_;
    std::vector<uint8_t> made_;         // a level's row as made
    std::vector<uint8_t> madebits_;     // and its mask bits
    std::vector<modestripe> stripes_;   // mode: the bands of columns, left to right
    std::vector<uint8_t> input_;        // mode: the rows being counted
    std::vector<uint8_t> inputbits_;    // and their mask bits
    std::atomic<bool> refused_{false};  // mode: memory a band of columns was refused
    crew crew_;                         // mode: the threads beside the calling one
};

}  // namespace quorbel

#endif
