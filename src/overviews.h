// Overviews built from the full-resolution indices as the reader hands
// them on, in order, without holding the image: level k (factor f = 2^k)
// is ⌈W/f⌉ × ⌈H/f⌉. Nearest takes the index at column x·f, row y·f; mode
// the most frequent index of the block [x·f, (x+1)·f) × [y·f, (y+1)·f)
// clipped to the image, the lowest on a tie. Nearest keeps no rows, since
// level k is level k-1's nearest by 2; mode keeps a level's f rows. Each
// level's rows of indices go to a temporary file, read back when the
// level is converted after the main image.
#ifndef QUORBEL_OVERVIEWS_H
#define QUORBEL_OVERVIEWS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorbel {

struct overviewlevel {
    uint32_t factor = 1;
    uint32_t width = 0, length = 0;
};

// The levels of factors 2, 4, 8, … down to the first that fits in one
// tile of `tilewidth` by `tilelength`; none when the image itself does.
std::vector<overviewlevel> overviewlevels(uint32_t width, uint32_t length, uint32_t tilewidth,
                                          uint32_t tilelength);

// The bytes the builder keeps in memory beside its files.
uint64_t builderbytes(int method, const std::vector<overviewlevel> &levels, uint32_t width,
                      uint64_t indexbytes);

class overviewbuilder {
public:
    overviewbuilder() = default;
    overviewbuilder(const overviewbuilder &) = delete;
    overviewbuilder &operator=(const overviewbuilder &) = delete;
    ~overviewbuilder();

    // `method` is overviews_nearest or overviews_mode; indices are
    // `indexbytes` (1 or 2) each. False when a temporary file cannot be
    // made.
    bool open(int method, const std::vector<overviewlevel> &levels, uint32_t width,
              uint32_t length, uint64_t indexbytes);

    // The next `count` full-resolution rows, in order. False when a write
    // to a temporary file fails.
    bool feed(const uint8_t *rows, uint32_t count);

    // After the last row: false when the files could not be written.
    bool finish();

    // The file holding level `level`'s rows of indices, one after another.
    int file(size_t level) const { return levels_[level].fd; }

private:
    struct built {
        overviewlevel shape;
        int fd = -1;
        std::vector<uint8_t> block;    // mode: the rows of the level's row being built
        std::vector<uint32_t> classes[2];  // mode: its last two rows' block classes
        std::vector<uint8_t> row;      // nearest: its last row, which the next level reads
        uint32_t blockrows = 0;
        std::vector<uint8_t> pending;  // rows not yet written to the file
        uint64_t written = 0;
    };
    bool addrow(size_t level, const uint8_t *row);
    bool emitrow(built &l, const uint8_t *row);
    template <typename index>
    uint32_t oneclass(size_t level, uint32_t rowsbelow, uint32_t x, uint32_t left,
                      uint32_t right) const;
    template <typename index>
    void moderow(size_t level, uint8_t *out);
    bool flush(built &l);

    int method_ = 0;
    uint32_t width_ = 0, length_ = 0;
    uint64_t indexbytes_ = 1;
    uint32_t row_ = 0;  // full-resolution rows fed so far
    std::vector<built> levels_;
    std::vector<uint8_t> made_;     // a level's row as made
    std::vector<uint32_t> counts_;  // mode: counts per index
    std::vector<uint32_t> seen_;    // mode: the indices the block being counted holds
};

}  // namespace quorbel

#endif
