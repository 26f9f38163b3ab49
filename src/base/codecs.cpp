#include "codecs.h"

#include <tiff.h>

#include <cstring>

#include "sizes.h"

namespace quorbel {

namespace {

// The encoders' own state, which they keep from block to block. Zstandard
// at the level the tool sets, 3: its window and match tables for a stream
// of unknown size, with room to spare. libwebp's encoder with the
// library's copy of the block, as bench/webpmemory measures the peak an
// encode adds: lossy, at most 33 bytes a pixel and 2 MiB (noise at quality
// 100, with alpha, takes the most); lossless, at most 40 bytes a pixel and
// 24 MiB (noise, whose search for matches keeps the most).
constexpr encodercost nostate{};
constexpr encodercost zstdstate{6 * mib, 0};
constexpr encodercost webplossy{2 * mib, 33};
constexpr encodercost webplossless{24 * mib, 40};

using s = codecsuffix;
using g = codecgrowth;
using h = codecheight;
using e = encodersizing;

}  // namespace

// keyword, suffix, code, name, predictor, quality, side, contiguous, alpha sample,
// growth, encoder, lossless encoder, encoder sizing, height, trial
const codec codecs[] = {
    {"none", s::none, COMPRESSION_NONE, "none", false, 0, 0, 0, false, true, g::none, nostate,
     nostate, e::cost, h::library, false, 2},
    {"packbits", s::none, COMPRESSION_PACKBITS, "PackBits", false, 0, 0, 0, false, true,
     g::packbits, nostate, nostate, e::cost, h::library, true, 8},
    {"lzw", s::predictor, COMPRESSION_LZW, "LZW", true, 0, 0, 0, false, true, g::framed, nostate,
     nostate, e::cost, h::library, true, 0},
    // Compression 8, the standard code, which libtiff names ADOBE_DEFLATE.
    {"deflate", s::predictor, COMPRESSION_ADOBE_DEFLATE, "Deflate", true, 0, 0, 0, false, true,
     g::deflate, nostate, nostate, e::cost, h::library, true, 0},
    // Compression 32946, which files and callers rely on; libtiff names it
    // DEFLATE and calls it legacy.
    {"zip", s::predictor, COMPRESSION_DEFLATE, "Deflate", true, 0, 0, 0, false, true, g::deflate,
     nostate, nostate, e::cost, h::library, true, 0},
    {"zstd", s::predictor, COMPRESSION_ZSTD, "Zstandard", true, 0, 0, 0, false, true, g::framed,
     zstdstate, zstdstate, e::cost, h::setup, true, 0},
    {"lzma", s::predictor, COMPRESSION_LZMA, "LZMA", true, 0, 0, 0, false, true, g::framed, nostate,
     nostate, e::dictionary, h::setup, true, 0},
    // libjpeg codes at most 65500 pixels a side, and three samples: the
    // transparency goes to a mask image.
    {"jpeg", s::jpeg, COMPRESSION_JPEG, "JPEG", false, 0, 100, 65500, false, false, g::lossy,
     nostate, nostate, e::coefficients, h::library, true, 0},
    // WebP codes 8-bit pixels with their samples together, in pictures of
    // at most 16383 pixels a side, the alpha in its own stream.
    {"webp", s::webp, COMPRESSION_WEBP, "WebP", false, 1, 100, 16383, true, true, g::lossy,
     webplossy, webplossless, e::cost, h::picture, true, 0},
};

const size_t codeccount = sizeof codecs / sizeof codecs[0];

namespace {

// Any other code the output keeps from the input: no predictor, blocks of
// any size, room for its framing.
const codec othercodec[] = {
    {nullptr, s::none, 0, "", false, 0, 0, 0, false, true, g::framed, nostate, nostate, e::cost,
     h::library, true, 0},
};

}  // namespace

const codec &codecof(uint16_t code) {
    for (const codec &c : codecs)
        if (c.code == code)
            return c;
    return othercodec[0];
}

// A keyword that takes nothing after it is the whole value; any other
// begins it, and what follows is its suffix's to read.
const codec *codecnamed(const char *value) {
    for (const codec &c : codecs) {
        const bool named = c.suffix == s::none
                               ? std::strcmp(value, c.keyword) == 0
                               : std::strncmp(value, c.keyword, std::strlen(c.keyword)) == 0;
        if (named)
            return &c;
    }
    return nullptr;
}

}  // namespace quorbel
