#include "overviews.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scratchfile.h"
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
                      uint64_t indexbytes) {
    uint64_t bytes = mul(width, indexbytes);
    for (const overviewlevel &l : levels) {
        bytes = add(bytes, pendingbytes + mul(l.width, indexbytes));
        if (method == overviews_mode)
            bytes = add(bytes, add(mul(mul(width, l.factor), indexbytes), mul(l.width, 8)));
    }
    if (method == overviews_mode)
        bytes = add(bytes, mul(indexbytes == 2 ? 65536 : 256, 8));  // counts, and the indices seen
    return bytes;
}

overviewbuilder::~overviewbuilder() {
    for (built &l : levels_)
        if (l.fd >= 0)
            ::close(l.fd);
}

bool overviewbuilder::open(int method, const std::vector<overviewlevel> &levels, uint32_t width,
                           uint32_t length, uint64_t indexbytes) {
    method_ = method;
    width_ = width;
    length_ = length;
    indexbytes_ = indexbytes;
    levels_.resize(levels.size());
    for (size_t i = 0; i < levels.size(); i++) {
        built &l = levels_[i];
        l.shape = levels[i];
        l.fd = unnamedtemporary();
        if (l.fd < 0)
            return false;
        if (method == overviews_mode) {
            l.block.resize(size_t{width} * l.shape.factor * indexbytes);
            l.classes[0].resize(l.shape.width);
            l.classes[1].resize(l.shape.width);
        } else
            l.row.resize(size_t{l.shape.width} * indexbytes);
    }
    made_.resize(size_t{width} * indexbytes);
    if (method == overviews_mode) {
        counts_.assign(indexbytes == 2 ? 65536 : 256, 0);
        seen_.reserve(counts_.size());
    }
    return true;
}

bool overviewbuilder::feed(const uint8_t *rows, uint32_t count) {
    const size_t rowbytes = size_t{width_} * indexbytes_;
    for (uint32_t i = 0; i < count; i++, row_++) {
        const uint8_t *row = rows + i * rowbytes;
        if (method_ == overviews_nearest) {
            // Level 0 is the image: its row feeds level 1 when even.
            if (!levels_.empty() && row_ % 2 == 0 && !addrow(0, row))
                return false;
            continue;
        }
        for (size_t k = 0; k < levels_.size(); k++)
            if (!addrow(k, row))
                return false;
    }
    return true;
}

// Nearest: `row` is a row of the level above `level` (the image for level
// 0) whose number is even; mode: a full-resolution row.
bool overviewbuilder::addrow(size_t level, const uint8_t *row) {
    built &l = levels_[level];
    const size_t ib = indexbytes_;
    if (method_ == overviews_nearest) {
        uint8_t *out = l.row.data();
        for (uint32_t x = 0; x < l.shape.width; x++)
            std::memcpy(out + x * ib, row + size_t{x} * 2 * ib, ib);
        if (!emitrow(l, out))
            return false;
        // This row is row y of this level: even ones feed the next level,
        // which reads it from this level's own buffer.
        const uint64_t y = l.written / (uint64_t{l.shape.width} * ib) - 1;
        if (level + 1 < levels_.size() && y % 2 == 0)
            return addrow(level + 1, out);
        return true;
    }
    const size_t rowbytes = size_t{width_} * ib;
    std::memcpy(l.block.data() + l.blockrows * rowbytes, row, rowbytes);
    l.blockrows++;
    if (l.blockrows < l.shape.factor && row_ + 1 < length_)
        return true;
    if (ib == 2)
        moderow<uint16_t>(level, made_.data());
    else
        moderow<uint8_t>(level, made_.data());
    l.blockrows = 0;
    return emitrow(l, made_.data());
}

namespace {

constexpr uint32_t mixed = UINT32_MAX;  // a block of more than one class

}  // namespace

// The class of block x of the level's row being made: for the first level
// from its indices; above it from the (up to) four blocks of the level
// below that it covers, `rowsbelow` rows of them, whose classes that level
// kept for its last two rows. Most blocks of a class map are one class, which then needs no
// count.
template <typename index>
uint32_t overviewbuilder::oneclass(size_t level, uint32_t rowsbelow, uint32_t x, uint32_t left,
                                   uint32_t right) const {
    const built &l = levels_[level];
    if (level == 0) {
        // Blocks of 2 by 2, or fewer at the edges: their corners.
        const index *top = reinterpret_cast<const index *>(l.block.data());
        const index *bottom = l.blockrows == 2 ? top + width_ : top;
        const index value = top[left];
        return top[right - 1] == value && bottom[left] == value && bottom[right - 1] == value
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

// A mixed block is counted by runs of one index, and only the indices it
// holds are cleared after it.
template <typename index>
void overviewbuilder::moderow(size_t level, uint8_t *out) {
    built &l = levels_[level];
    const uint32_t f = l.shape.factor;
    const index *rows = reinterpret_cast<const index *>(l.block.data());
    index *made = reinterpret_cast<index *>(out);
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
        classes[x] = oneclass<index>(level, rowsbelow, x, left, right);
        if (classes[x] != mixed) {
            made[x] = static_cast<index>(classes[x]);
            continue;
        }
        uint32_t best = 0, bestcount = 0;
        seen_.clear();
        for (uint32_t row = 0; row < l.blockrows; row++) {
            const index *r = rows + size_t{row} * width_;
            for (uint32_t c = left; c < right;) {
                const uint32_t v = r[c];
                const uint32_t start = c;
                while (++c < right && r[c] == v) {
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
        made[x] = static_cast<index>(best);
    }
}

bool overviewbuilder::emitrow(built &l, const uint8_t *row) {
    const size_t bytes = size_t{l.shape.width} * indexbytes_;
    l.pending.insert(l.pending.end(), row, row + bytes);
    l.written += bytes;
    return l.pending.size() < pendingbytes || flush(l);
}

bool overviewbuilder::flush(built &l) {
    const bool ok = writeall(l.fd, l.pending.data(), l.pending.size()) == 0;
    l.pending.clear();
    return ok;
}

bool overviewbuilder::finish() {
    for (built &l : levels_)
        if (!flush(l))
            return false;
    return true;
}

}  // namespace quorbel
