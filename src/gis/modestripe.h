// The mode overviews of one band of the image's columns. A block of every
// level lies in one band when the bands start at multiples of the largest
// factor, so bands are made apart, on any thread, and their rows put side
// by side give each level's rows exactly as one band of the whole width
// would. Each band keeps its levels' f rows of its columns, its counts and
// the rows it made since they were last taken.
#ifndef QUORBEL_MODESTRIPE_H
#define QUORBEL_MODESTRIPE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "overviews.h"

namespace quorbel {

// On cache lines of its own: bands are made at once on different threads.
class alignas(64) modestripe {
public:
    // Columns [first, first + width) of an image `length` rows long, of
    // `levels`; `first` a multiple of 8 and of every level's factor.
    void open(const std::vector<overviewlevel> &levels, uint32_t first, uint32_t width,
              uint32_t length, uint64_t indexbytes, const buildertransparency &clear);

    // The next `count` full-resolution rows of the whole image, `rowbytes`
    // apart, their mask bits `maskrowbytes` apart when there is a mask.
    void feed(const uint8_t *rows, uint32_t count, size_t rowbytes, const uint8_t *maskbits,
              size_t maskrowbytes);

    // Level `level`'s rows made since takerows(): `rows` of them, each
    // columns(level) indices wide, and their mask bits, bitrowbytes(columns) a row.
    uint32_t rows(size_t level) const { return levels_[level].rows; }
    const uint8_t *made(size_t level) const { return levels_[level].made.data(); }
    const uint8_t *madebits(size_t level) const { return levels_[level].madebits.data(); }
    uint32_t columns(size_t level) const { return levels_[level].width; }
    // Its first column in the level.
    uint32_t firstcolumn(size_t level) const { return first_ / levels_[level].factor; }
    // Forgets the rows made, keeping their memory.
    void takerows();

private:
    struct level {
        uint32_t factor = 1, width = 0;
        std::vector<uint32_t> classes[2];  // its last two rows' block classes
        uint32_t blockrows = 0;            // the rows of the row being made, fed so far
        uint64_t total = 0;                // rows made in all
        uint32_t rows = 0;                 // rows made since takerows()
        std::vector<uint8_t> made, madebits;
    };
    void addrow(size_t k, bool masked);
    // The first of level `k`'s rows of the row being made, and its mask bits.
    const uint8_t *blockstart(const level &l) const;
    const uint8_t *maskblockstart(const level &l) const;
    template <typename index, bool clear>
    uint32_t classof(const index *row, const uint8_t *bits, uint32_t x) const;
    template <typename index, bool clear>
    uint32_t oneclass(size_t k, uint32_t rowsbelow, uint32_t x, uint32_t left,
                      uint32_t right) const;
    template <typename index, bool clear>
    void moderow(size_t k, uint8_t *out, uint8_t *bits);

    uint32_t first_ = 0, width_ = 0, length_ = 0;
    uint64_t indexbytes_ = 1;
    uint32_t row_ = 0;  // full-resolution rows fed so far
    buildertransparency clear_;
    uint32_t transparent_ = 0;  // the class of transparent pixels, above every index
    size_t maskrowbytes_ = 0;   // a row's mask bits, of this band's columns
    std::vector<level> levels_;
    // The last rows fed, as many as the largest factor, row y at y % that:
    // every level's rows of the row it makes, each row copied once. A
    // level's factor divides the largest, so its rows lie together.
    std::vector<uint8_t> ring_, maskring_;
    uint32_t ringrows_ = 1;
    std::vector<uint32_t> counts_;  // counts per class
    std::vector<uint32_t> seen_;    // the classes the block being counted holds
};

// What one band takes beside its share of the levels' rows: its counts.
uint64_t stripebytes(uint64_t indexbytes);

}  // namespace quorbel

#endif
