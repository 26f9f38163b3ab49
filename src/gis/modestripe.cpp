#include "modestripe.h"

#include <algorithm>
#include <cstring>

#include "sizes.h"

namespace quorbel {

namespace {

constexpr uint32_t mixed = UINT32_MAX;  // a block of more than one class

uint32_t classesof(uint64_t indexbytes) { return indexbytes == 2 ? 65536 : 256; }

// Where the run of `v` that starts at `c` ends, at most `right`: eight
// bytes of indices compared at a time.
template <typename index>
uint32_t runend(const index *row, uint32_t c, uint32_t right, index v) {
    constexpr uint32_t step = 8 / sizeof(index);
    const uint64_t all = (~uint64_t{0} / ((uint64_t{1} << (8 * sizeof(index))) - 1)) * v;
    for (; c + step <= right; c += step) {
        uint64_t word;
        std::memcpy(&word, row + c, 8);
        if (const uint64_t differ = word ^ all) {  // the first index that differs
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            const int bit = __builtin_ctzll(differ);
#else
            const int bit = __builtin_clzll(differ);
#endif
            return c + static_cast<uint32_t>(bit / (8 * sizeof(index)));
        }
    }
    while (c < right && row[c] == v)
        c++;
    return c;
}

}  // namespace

uint64_t stripebytes(uint64_t indexbytes) {
    return mul(uint64_t{classesof(indexbytes)} + 1, 8);  // counts, and the classes seen
}

void modestripe::open(const std::vector<overviewlevel> &levels, uint32_t first, uint32_t width,
                      uint32_t length, uint64_t indexbytes, const buildertransparency &clear) {
    first_ = first;
    width_ = width;
    length_ = length;
    indexbytes_ = indexbytes;
    clear_ = clear;
    maskrowbytes_ = clear.mask ? static_cast<size_t>(bitrowbytes(width)) : 0;
    levels_.resize(levels.size());
    ringrows_ = 1;
    for (size_t k = 0; k < levels.size(); k++) {
        level &l = levels_[k];
        l.factor = levels[k].factor;
        l.width = static_cast<uint32_t>(ceildiv(width, l.factor));
        l.classes[0].resize(l.width);
        l.classes[1].resize(l.width);
        ringrows_ = std::max(ringrows_, l.factor);
    }
    ring_.resize(size_t{width} * ringrows_ * indexbytes);
    maskring_.resize(maskrowbytes_ * ringrows_);
    transparent_ = classesof(indexbytes);
    counts_.assign(transparent_ + 1, 0);
    seen_.resize(counts_.size());
}

void modestripe::takerows() {
    for (level &l : levels_) {
        l.rows = 0;
        l.made.clear();
        l.madebits.clear();
    }
}

void modestripe::feed(const uint8_t *rows, uint32_t count, size_t rowbytes, const uint8_t *maskbits,
                      size_t maskrowbytes) {
    const size_t skip = size_t{first_} * indexbytes_;
    const size_t bandrowbytes = size_t{width_} * indexbytes_;
    for (uint32_t i = 0; i < count; i++, row_++) {
        const uint32_t slot = row_ % ringrows_;
        std::memcpy(ring_.data() + slot * bandrowbytes, rows + i * rowbytes + skip, bandrowbytes);
        if (clear_.mask)
            std::memcpy(maskring_.data() + slot * maskrowbytes_,
                        maskbits + i * maskrowbytes + first_ / 8, maskrowbytes_);
        for (size_t k = 0; k < levels_.size(); k++)
            addrow(k, clear_.mask);
    }
}

const uint8_t *modestripe::blockstart(const level &l) const {
    return ring_.data() + size_t{(row_ + 1 - l.blockrows) % ringrows_} * width_ * indexbytes_;
}

const uint8_t *modestripe::maskblockstart(const level &l) const {
    return maskring_.data() + size_t{(row_ + 1 - l.blockrows) % ringrows_} * maskrowbytes_;
}

// Row row_ of this band's columns of the full-resolution image, in the ring.
void modestripe::addrow(size_t k, bool masked) {
    level &l = levels_[k];
    l.blockrows++;
    if (l.blockrows < l.factor && row_ + 1 < length_)
        return;
    const size_t madebytes = size_t{l.width} * indexbytes_;
    l.made.resize(l.made.size() + madebytes);
    uint8_t *made = l.made.data() + l.made.size() - madebytes;
    uint8_t *madebits = nullptr;
    if (masked) {
        const size_t bitbytes = static_cast<size_t>(bitrowbytes(l.width));
        l.madebits.resize(l.madebits.size() + bitbytes);
        madebits = l.madebits.data() + l.madebits.size() - bitbytes;
    }
    const bool clear = clear_.mask || clear_.nodata;
    if (indexbytes_ == 2)
        clear ? moderow<uint16_t, true>(k, made, madebits)
              : moderow<uint16_t, false>(k, made, madebits);
    else
        clear ? moderow<uint8_t, true>(k, made, madebits)
              : moderow<uint8_t, false>(k, made, madebits);
    l.blockrows = 0;
    l.total++;
    l.rows++;
}

// The class of pixel x of a row: its index, or, with transparency, the
// transparent class.
template <typename index, bool clear>
uint32_t modestripe::classof(const index *row, const uint8_t *bits, uint32_t x) const {
    const uint32_t v = row[x];
    if (!clear)
        return v;
    return (clear_.nodata && v == clear_.nodataindex) || (bits && !bitat(bits, x)) ? transparent_
                                                                                   : v;
}

// The class of block x of the level's row being made: for the first level
// from its pixels; above it from the (up to) four blocks of the level
// below that it covers, `rowsbelow` rows of them, whose classes that level
// kept for its last two rows. Most blocks of a class map are one class,
// which then needs no count.
template <typename index, bool clear>
uint32_t modestripe::oneclass(size_t k, uint32_t rowsbelow, uint32_t x, uint32_t left,
                              uint32_t right) const {
    const level &l = levels_[k];
    if (k == 0) {
        // Blocks of 2 by 2, or fewer at the edges: their corners.
        const index *top = reinterpret_cast<const index *>(blockstart(l));
        const index *bottom = l.blockrows == 2 ? top + width_ : top;
        if constexpr (!clear) {
            const index value = top[left];
            return top[right - 1] == value && bottom[left] == value && bottom[right - 1] == value
                       ? value
                       : mixed;
        }
        const uint8_t *topbits = clear_.mask ? maskblockstart(l) : nullptr;
        const uint8_t *bottombits = topbits && l.blockrows == 2 ? topbits + maskrowbytes_ : topbits;
        const uint32_t value = classof<index, clear>(top, topbits, left);
        return classof<index, clear>(top, topbits, right - 1) == value &&
                       classof<index, clear>(bottom, bottombits, left) == value &&
                       classof<index, clear>(bottom, bottombits, right - 1) == value
                   ? value
                   : mixed;
    }
    const level &below = levels_[k - 1];
    const uint32_t first = 2 * x;
    const uint32_t value = below.classes[0][first];
    const bool pair = first + 1 < below.width;
    for (uint32_t y = 0; y < rowsbelow; y++) {
        const uint32_t *c = below.classes[y].data() + first;
        if (c[0] != value || (pair && c[1] != value))
            return mixed;
    }
    return value;
}

// A mixed block is counted by runs of one class, and only the classes it
// holds are cleared after it.
template <typename index, bool clear>
void modestripe::moderow(size_t k, uint8_t *out, uint8_t *bits) {
    level &l = levels_[k];
    const uint32_t f = l.factor;
    const index *rows = reinterpret_cast<const index *>(blockstart(l));
    const uint8_t *maskrows = clear && clear_.mask ? maskblockstart(l) : nullptr;
    index *made = reinterpret_cast<index *>(out);
    const index transparentindex = static_cast<index>(clear_.nodata ? clear_.nodataindex : 0);
    // This level's row y is kept as row y % 2 of its classes.
    uint32_t *classes = l.classes[l.total % 2].data();
    // The rows of the level below this row covers: two, or one at the end.
    const uint32_t rowsbelow = k > 0 && levels_[k - 1].total % 2 != 0 ? 1 : 2;
    // Kept in locals: the counts' stores could otherwise be this object's.
    uint32_t *counts = counts_.data();
    uint32_t *seen = seen_.data();
    const size_t width = width_;
    for (uint32_t x = 0; x < l.width; x++) {
        const uint32_t left = x * f;
        const uint32_t right = std::min<uint64_t>(uint64_t{left} + f, width_);
        classes[x] = oneclass<index, clear>(k, rowsbelow, x, left, right);
        if (!clear && classes[x] != mixed) {
            made[x] = static_cast<index>(classes[x]);
            continue;
        }
        uint32_t best = classes[x];
        if (best == mixed) {
            uint32_t bestcount = 0;
            best = 0;
            size_t held = 0;  // the classes seen
            for (uint32_t row = 0; row < l.blockrows; row++) {
                const index *r = rows + row * width;
                const uint8_t *rbits = maskrows ? maskrows + row * maskrowbytes_ : nullptr;
                for (uint32_t c = left; c < right;) {
                    const uint32_t v = classof<index, clear>(r, rbits, c);
                    const uint32_t start = c;
                    if constexpr (!clear) {
                        c = runend<index>(r, c + 1, right, static_cast<index>(v));
                    } else {
                        while (++c < right && classof<index, clear>(r, rbits, c) == v) {
                        }
                    }
                    uint32_t &count = counts[v];
                    if (count == 0)
                        seen[held++] = v;
                    count += c - start;
                    if (count > bestcount || (count == bestcount && v < best)) {
                        best = v;
                        bestcount = count;
                    }
                }
            }
            for (size_t i = 0; i < held; i++)
                counts[seen[i]] = 0;
        }
        if (!clear) {
            made[x] = static_cast<index>(best);
            continue;
        }
        made[x] = best == transparent_ ? transparentindex : static_cast<index>(best);
        if (bits)
            setbit(bits, x, best != transparent_);
    }
}

}  // namespace quorbel
