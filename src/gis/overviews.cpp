#include "overviews.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "modestripe.h"
#include "scratchfile.h"
#include "wholeio.h"
#include "settings.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr size_t pendingbytes = size_t{1} << 20;  // written to a level's file at a time

// Mode's bands of columns: at most this many, each at least this wide.
constexpr uint64_t moststripes = 16;
constexpr uint64_t leaststripe = 512;

// The width of mode's bands of columns but the last, a multiple of the
// largest factor and of 8 (a band's mask bits start on a byte).
uint64_t stripewidth(const std::vector<overviewlevel> &levels, uint32_t width) {
    const uint64_t align = std::max<uint64_t>(levels.empty() ? 1 : levels.back().factor, 8);
    const uint64_t stripes =
        std::max<uint64_t>(1, std::min(moststripes, width / std::max(align, leaststripe)));
    return ceildiv(ceildiv(width, stripes), align) * align;
}

uint64_t stripecount(const std::vector<overviewlevel> &levels, uint32_t width) {
    return std::max<uint64_t>(1, ceildiv(width, stripewidth(levels, width)));
}

}  // namespace

std::vector<overviewlevel> overviewlevels(uint32_t width, uint32_t length, uint32_t tilewidth,
                                          uint32_t tilelength) {
    std::vector<overviewlevel> levels;
    // f is doubled before a level is made, so the full-size image is not in the list. For 1000 by
    // 600 with tiles of 256 by 256 the levels are 500 by 300 and 250 by 150. The bound lets f
    // reach 2^31 at most, which still fits the 32-bit factor.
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
                      uint64_t indexbytes, bool mask, uint64_t feedrows) {
    const uint64_t maskrow = mask ? ceildiv(width, 8) : 0;
    uint64_t bytes = add(mul(width, indexbytes), maskrow);
    for (const overviewlevel &l : levels) {
        bytes = add(bytes, pendingbytes + mul(l.width, indexbytes));
        if (mask)
            bytes = add(bytes, pendingbytes + ceildiv(l.width, 8));
        if (method != overviews_mode)
            continue;
        // Two rows of classes, and the rows made of a feed.
        const uint64_t stripes = stripecount(levels, width);
        const uint64_t columns = add(l.width, stripes);
        const uint64_t rows = feedrows / l.factor + 1;
        bytes = add(bytes, mul(columns, 8));
        bytes = add(bytes, mul(mul(columns, indexbytes), rows));
        if (mask)
            bytes = add(bytes, mul(add(ceildiv(l.width, 8), stripes), rows));
    }
    if (method != overviews_mode)
        return bytes;
    // The bands' last rows, as many as the largest factor, which every
    // level's rows are made from; and their counts.
    const uint64_t stripes = stripecount(levels, width);
    const uint64_t ringrows = levels.empty() ? 0 : levels.back().factor;
    bytes = add(bytes, mul(mul(width, ringrows), indexbytes));
    if (mask)
        bytes = add(bytes, mul(add(maskrow, stripes), ringrows));
    return add(bytes, mul(stripes, stripebytes(indexbytes)));
}

uint64_t buildercopybytes(int method, uint32_t width, uint64_t indexbytes, bool mask,
                          uint64_t feedrows) {
    if (method != overviews_mode)
        return 0;
    return mul(feedrows, add(mul(width, indexbytes), mask ? bitrowbytes(width) : 0));
}

overviewbuilder::overviewbuilder() = default;

overviewbuilder::~overviewbuilder() = default;

bool overviewbuilder::open(int method, const std::vector<overviewlevel> &levels, uint32_t width,
                           uint32_t length, uint64_t indexbytes, const buildertransparency &clear,
                           unsigned threads) {
    method_ = method;
    width_ = width;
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
        if (method != overviews_mode) {
            l.row.resize(size_t{l.shape.width} * indexbytes);
            if (clear.mask)
                l.maskrow.resize(bitrowbytes(l.shape.width));
        }
    }
    if (method == overviews_mode && !levels.empty()) {
        made_.resize(size_t{width} * indexbytes);
        madebits_.resize(maskrowbytes_);
        const uint64_t step = stripewidth(levels, width);
        stripes_.resize(static_cast<size_t>(stripecount(levels, width)));
        for (size_t i = 0; i < stripes_.size(); i++) {
            const uint64_t first = i * step;
            const uint64_t columns = std::min<uint64_t>(step, width - first);
            stripes_[i].open(levels, static_cast<uint32_t>(first), static_cast<uint32_t>(columns),
                             length, indexbytes, clear);
        }
        const uint64_t helpers = std::min<uint64_t>(std::max(threads, 1u), stripes_.size()) - 1;
        crew_.start(static_cast<unsigned>(helpers));
    }
    return true;
}

bool overviewbuilder::feed(const uint8_t *rows, uint32_t count, const uint8_t *maskbits) {
    if (method_ == overviews_mode)
        return modefeed(rows, count, maskbits);
    const size_t rowbytes = size_t{width_} * indexbytes_;
    for (uint32_t i = 0; i < count; i++, row_++) {
        const uint8_t *row = rows + i * rowbytes;
        const uint8_t *bits = clear_.mask ? maskbits + i * maskrowbytes_ : nullptr;
        // Level 0 is the image: its row feeds level 1 when even.
        if (!levels_.empty() && row_ % 2 == 0 && !addrow(0, row, bits))
            return false;
    }
    return true;
}

// Mode: the rows go to every band of columns, on the threads beside the
// calling one, which goes on meanwhile with a copy of them kept; the rows
// the bands made are put together at the next call, or at finish().
bool overviewbuilder::modefeed(const uint8_t *rows, uint32_t count, const uint8_t *maskbits) {
    if (!settle())
        return false;
    const size_t rowbytes = size_t{width_} * indexbytes_;
    if (crew_.helpers() > 0) {
        input_.assign(rows, rows + count * rowbytes);
        rows = input_.data();
        if (clear_.mask) {
            inputbits_.assign(maskbits, maskbits + count * maskrowbytes_);
            maskbits = inputbits_.data();
        }
    }
    crew_.launch(stripes_.size(), [this, rows, count, rowbytes, maskbits](size_t i) {
        try {
            stripes_[i].feed(rows, count, rowbytes, maskbits, maskrowbytes_);
        } catch (const std::bad_alloc &) {
            refused_ = true;
        }
    });
    return true;
}

// Waits for the bands' rows being made, and puts them in the levels' files.
// Memory a band was refused is refused again here, in the calling thread.
bool overviewbuilder::settle() {
    crew_.wait();
    if (refused_)
        throw std::bad_alloc();
    return takestripes();
}

// Every level's rows the bands made, side by side, to its file.
bool overviewbuilder::takestripes() {
    const size_t ib = indexbytes_;
    for (size_t k = 0; k < levels_.size(); k++) {
        built &l = levels_[k];
        uint8_t *bits = clear_.mask ? madebits_.data() : nullptr;
        for (uint32_t r = 0; r < stripes_[0].rows(k); r++) {
            for (const modestripe &s : stripes_) {
                const size_t columns = s.columns(k);
                std::memcpy(made_.data() + size_t{s.firstcolumn(k)} * ib,
                            s.made(k) + r * columns * ib, columns * ib);
                if (!bits)
                    continue;
                const uint8_t *from = s.madebits(k) + r * bitrowbytes(columns);
                for (size_t x = 0; x < columns; x++)
                    setbit(bits, s.firstcolumn(k) + x, bitat(from, x));
            }
            if (!emitrow(l, made_.data(), bits))
                return false;
        }
    }
    for (modestripe &s : stripes_)
        s.takerows();
    return true;
}

// Nearest: `row` is a row of the level above `level` (the image for level
// 0) whose number is even, `bits` its mask bits or null.
bool overviewbuilder::addrow(size_t level, const uint8_t *row, const uint8_t *bits) {
    built &l = levels_[level];
    const size_t ib = indexbytes_;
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

bool overviewbuilder::emitrow(built &l, const uint8_t *row, const uint8_t *bits) {
    const size_t bytes = size_t{l.shape.width} * indexbytes_;
    l.pending.insert(l.pending.end(), row, row + bytes);
    // Rows still pending are counted too, because row numbers are derived from this; it is not the
    // file's size.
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
    try {
        if (method_ == overviews_mode && !settle())
            return false;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    input_ = {};
    inputbits_ = {};
    for (built &l : levels_)
        if (!flush(l))
            return false;
    return true;
}

}  // namespace quorbel
