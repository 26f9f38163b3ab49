#include "overviews.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scratchfile.h"
#include "wholeio.h"
#include "settings.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr size_t pendingbytes = size_t{1} << 20;  // written to a level's file at a time

}  // namespace

std::vector<overviewlevel> overviewlevels(uint32_t width, uint32_t length, uint32_t tilewidth,
                                          uint32_t tilelength) {
    std::vector<overviewlevel> levels;
    uint64_t f = 1;
    while ((ceildiv(width, f) > tilewidth || ceildiv(length, f) > tilelength) && f < (1u << 31)) {
        f *= 2;
        overviewlevel l;
        l.factor = static_cast<uint32_t>(f);
        l.width = static_cast<uint32_t>(ceildiv(width, f));
        l.length = static_cast<uint32_t>(ceildiv(length, f));
        levels.push_back(l);
    }
    return levels;
}

uint64_t builderbytes(int method, const std::vector<overviewlevel> &levels, uint32_t width,
                      uint64_t indexbytes, bool mask) {
    const uint64_t maskrow = mask ? ceildiv(width, 8) : 0;
    uint64_t bytes = add(mul(width, indexbytes), maskrow);
    for (const overviewlevel &l : levels) {
        bytes = add(bytes, pendingbytes + mul(l.width, indexbytes));
        if (mask)
            bytes = add(bytes, pendingbytes + ceildiv(l.width, 8));
        if (method == overviews_mode)
            bytes = add(bytes, add(mul(mul(width, l.factor), indexbytes), mul(l.width, 8)));
        if (method == overviews_mode && mask)
            bytes = add(bytes, mul(maskrow, l.factor));
    }
    if (method == overviews_mode)  // counts, and the classes seen
        bytes = add(bytes, mul((indexbytes == 2 ? 65536 : 256) + 1, 8));
    return bytes;
}

overviewbuilder::~overviewbuilder() = default;

bool overviewbuilder::open(int method, const std::vector<overviewlevel> &levels, uint32_t width,
                           uint32_t length, uint64_t indexbytes, const buildertransparency &clear) {
    method_ = method;
    width_ = width;
    length_ = length;
    indexbytes_ = indexbytes;
    clear_ = clear;
    maskrowbytes_ = clear.mask ? static_cast<size_t>(bitrowbytes(width)) : 0;
    levels_.resize(levels.size());
    for (size_t i = 0; i < levels.size(); i++) {
        built &l = levels_[i];
        l.shape = levels[i];
        l.fd = uniquefd(unnamedtemporary());
        if (!l.fd)
            return false;
        if (clear.mask && !(l.maskfd = uniquefd(unnamedtemporary())))
            return false;
        if (method == overviews_mode) {
            l.block.resize(size_t{width} * l.shape.factor * indexbytes);
            l.maskblock.resize(maskrowbytes_ * l.shape.factor);
            l.classes[0].resize(l.shape.width);
            l.classes[1].resize(l.shape.width);
        } else {
            l.row.resize(size_t{l.shape.width} * indexbytes);
            if (clear.mask)
                l.maskrow.resize(bitrowbytes(l.shape.width));
        }
    }
    made_.resize(size_t{width} * indexbytes);
    madebits_.resize(maskrowbytes_);
    if (method == overviews_mode) {
        transparent_ = indexbytes == 2 ? 65536 : 256;
        counts_.assign(transparent_ + 1, 0);
        seen_.reserve(counts_.size());
    }
    return true;
}

bool overviewbuilder::feed(const uint8_t *rows, uint32_t count, const uint8_t *maskbits) {
    const size_t rowbytes = size_t{width_} * indexbytes_;
    for (uint32_t i = 0; i < count; i++, row_++) {
        const uint8_t *row = rows + i * rowbytes;
        const uint8_t *bits = clear_.mask ? maskbits + i * maskrowbytes_ : nullptr;
        if (method_ == overviews_nearest) {
            // Level 0 is the image: its row feeds level 1 when even.
            if (!levels_.empty() && row_ % 2 == 0 && !addrow(0, row, bits))
                return false;
            continue;
        }
        for (size_t k = 0; k < levels_.size(); k++)
            if (!addrow(k, row, bits))
                return false;
    }
    return true;
}

namespace {

bool bitat(const uint8_t *bits, uint64_t x) { return bits[x >> 3] & (0x80 >> (x & 7)); }

void setbit(uint8_t *bits, uint64_t x, bool on) {
    const uint8_t b = static_cast<uint8_t>(0x80 >> (x & 7));
    bits[x >> 3] = static_cast<uint8_t>(on ? bits[x >> 3] | b : bits[x >> 3] & ~b);
}

}  // namespace

// Nearest: `row` is a row of the level above `level` (the image for level
// 0) whose number is even, `bits` its mask bits or null; mode: a
// full-resolution row.
bool overviewbuilder::addrow(size_t level, const uint8_t *row, const uint8_t *bits) {
    built &l = levels_[level];
    const size_t ib = indexbytes_;
    if (method_ == overviews_nearest) {
        uint8_t *out = l.row.data();
        for (uint32_t x = 0; x < l.shape.width; x++)
            std::memcpy(out + x * ib, row + size_t{x} * 2 * ib, ib);
        uint8_t *outbits = bits ? l.maskrow.data() : nullptr;
        if (outbits)
            for (uint32_t x = 0; x < l.shape.width; x++)
                setbit(outbits, x, bitat(bits, uint64_t{x} * 2));
        if (!emitrow(l, out, outbits))
            return false;
        // This row is row y of this level: even ones feed the next level,
        // which reads it from this level's own buffer.
        const uint64_t y = l.written / (uint64_t{l.shape.width} * ib) - 1;
        if (level + 1 < levels_.size() && y % 2 == 0)
            return addrow(level + 1, out, outbits);
        return true;
    }
    const size_t rowbytes = size_t{width_} * ib;
    std::memcpy(l.block.data() + l.blockrows * rowbytes, row, rowbytes);
    if (bits)
        std::memcpy(l.maskblock.data() + l.blockrows * maskrowbytes_, bits, maskrowbytes_);
    l.blockrows++;
    if (l.blockrows < l.shape.factor && row_ + 1 < length_)
        return true;
    const bool clear = clear_.mask || clear_.nodata;
    uint8_t *made = made_.data(), *madebits = bits ? madebits_.data() : nullptr;
    if (ib == 2)
        clear ? moderow<uint16_t, true>(level, made, madebits)
              : moderow<uint16_t, false>(level, made, madebits);
    else
        clear ? moderow<uint8_t, true>(level, made, madebits)
              : moderow<uint8_t, false>(level, made, madebits);
    l.blockrows = 0;
    return emitrow(l, made, madebits);
}

namespace {

constexpr uint32_t mixed = UINT32_MAX;  // a block of more than one class

}  // namespace

// The class of pixel x of a full-resolution row: its index, or, with
// transparency, the transparent class.
template <typename index, bool clear>
uint32_t overviewbuilder::classof(const index *row, const uint8_t *bits, uint32_t x) const {
    const uint32_t v = row[x];
    if (!clear)
        return v;
    return (clear_.nodata && v == clear_.nodataindex) || (bits && !bitat(bits, x)) ? transparent_
                                                                                  : v;
}

// The class of block x of the level's row being made: for the first level
// from its pixels; above it from the (up to) four blocks of the level
// below that it covers, `rowsbelow` rows of them, whose classes that level
// kept for its last two rows. Most blocks of a class map are one class, which then needs no
// count.
template <typename index, bool clear>
uint32_t overviewbuilder::oneclass(size_t level, uint32_t rowsbelow, uint32_t x, uint32_t left,
                                   uint32_t right) const {
    const built &l = levels_[level];
    if (level == 0) {
        // Blocks of 2 by 2, or fewer at the edges: their corners.
        const index *top = reinterpret_cast<const index *>(l.block.data());
        const index *bottom = l.blockrows == 2 ? top + width_ : top;
        if constexpr (!clear) {
            const index value = top[left];
            return top[right - 1] == value && bottom[left] == value &&
                           bottom[right - 1] == value
                       ? value
                       : mixed;
        }
        const uint8_t *topbits = clear_.mask ? l.maskblock.data() : nullptr;
        const uint8_t *bottombits =
            topbits && l.blockrows == 2 ? topbits + maskrowbytes_ : topbits;
        const uint32_t value = classof<index, clear>(top, topbits, left);
        return classof<index, clear>(top, topbits, right - 1) == value &&
                       classof<index, clear>(bottom, bottombits, left) == value &&
                       classof<index, clear>(bottom, bottombits, right - 1) == value
                   ? value
                   : mixed;
    }
    const built &below = levels_[level - 1];
    const uint32_t first = 2 * x;
    const uint32_t value = below.classes[0][first];
    const bool pair = first + 1 < below.shape.width;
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
void overviewbuilder::moderow(size_t level, uint8_t *out, uint8_t *bits) {
    built &l = levels_[level];
    const uint32_t f = l.shape.factor;
    const index *rows = reinterpret_cast<const index *>(l.block.data());
    index *made = reinterpret_cast<index *>(out);
    const index transparentindex = static_cast<index>(clear_.nodata ? clear_.nodataindex : 0);
    // This level's row y is kept as row y % 2 of its classes.
    const uint64_t y = l.written / (uint64_t{l.shape.width} * indexbytes_);
    uint32_t *classes = l.classes[y % 2].data();
    // The rows of the level below this row covers: two, or one at the end.
    uint32_t rowsbelow = 2;
    if (level > 0) {
        const built &below = levels_[level - 1];
        rowsbelow = below.written / (uint64_t{below.shape.width} * indexbytes_) % 2 == 0 ? 2 : 1;
    }
    for (uint32_t x = 0; x < l.shape.width; x++) {
        const uint32_t left = x * f;
        const uint32_t right = std::min<uint64_t>(uint64_t{left} + f, width_);
        classes[x] = oneclass<index, clear>(level, rowsbelow, x, left, right);
        if (!clear && classes[x] != mixed) {
            made[x] = static_cast<index>(classes[x]);
            continue;
        }
        uint32_t best = classes[x];
        if (best == mixed) {
            uint32_t bestcount = 0;
            best = 0;
            seen_.clear();
            for (uint32_t row = 0; row < l.blockrows; row++) {
                const index *r = rows + size_t{row} * width_;
                const uint8_t *rbits =
                    clear && clear_.mask ? l.maskblock.data() + row * maskrowbytes_ : nullptr;
                for (uint32_t c = left; c < right;) {
                    const uint32_t v = classof<index, clear>(r, rbits, c);
                    const uint32_t start = c;
                    while (++c < right && classof<index, clear>(r, rbits, c) == v) {
                    }
                    uint32_t &count = counts_[v];
                    if (count == 0)
                        seen_.push_back(v);
                    count += c - start;
                    if (count > bestcount || (count == bestcount && v < best)) {
                        best = v;
                        bestcount = count;
                    }
                }
            }
            for (const uint32_t v : seen_)
                counts_[v] = 0;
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

bool overviewbuilder::emitrow(built &l, const uint8_t *row, const uint8_t *bits) {
    const size_t bytes = size_t{l.shape.width} * indexbytes_;
    l.pending.insert(l.pending.end(), row, row + bytes);
    l.written += bytes;
    if (bits)
        l.maskpending.insert(l.maskpending.end(), bits, bits + bitrowbytes(l.shape.width));
    return (l.pending.size() < pendingbytes && l.maskpending.size() < pendingbytes) || flush(l);
}

bool overviewbuilder::flush(built &l) {
    bool ok = writeall(l.fd.get(), l.pending.data(), l.pending.size()) == 0;
    if (l.maskfd)
        ok = writeall(l.maskfd.get(), l.maskpending.data(), l.maskpending.size()) == 0 && ok;
    l.pending.clear();
    l.maskpending.clear();
    return ok;
}

bool overviewbuilder::finish() {
    for (built &l : levels_)
        if (!flush(l))
            return false;
    return true;
}

}  // namespace quorbel
