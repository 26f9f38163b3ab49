// The codecs -c names, one row each, holding every fact the tool knows
// about one: its keyword, its TIFF code, what it takes, the blocks it can
// code, how far they can grow, what its encoder keeps and how tall its
// strips are unasked. The parser, the plan, the output format, the memory
// estimate and the page copy read them here; --help, the manual page, the
// bash completion and the fuzz option sets are held against them by tests.
// Adding a codec is its row, plus its encoder if it has one of its own.
#ifndef QUORBEL_CODECS_H
#define QUORBEL_CODECS_H

#include <cstddef>
#include <cstdint>

namespace quorbel {

// What may follow a codec's keyword after a colon.
enum class codecsuffix {
    none,       // nothing: the keyword alone
    predictor,  // ":N", the predictor
    jpeg,       // ":[Q][...r...]", a quality and the raw colour mode
    webp,       // ":Q" or ":lossless"
};

// How far a block can outgrow its samples at worst (worstblock,
// outputformat.h).
enum class codecgrowth {
    none,      // stored as they are
    packbits,  // a header byte per 128 of each row
    deflate,   // Deflate's stored blocks
    lossy,     // a lossy coder on noise at high quality
    framed,    // LZW's codes of up to 12 bits a byte; any other's framing
};

// How tall a codec's strips are when -r does not say.
enum class codecheight {
    library,  // the library's default, about 8 KiB
    setup,    // about stripsetupbytes a plane: the encoder is set up for each strip
    picture,  // about the pixels of a --cog tile: each block is a picture of its own
};

// How the state an encoder keeps from block to block is found.
enum class encodersizing {
    cost,          // `encoder`, or `lossless` for lossless WebP
    dictionary,    // LZMA's dictionary of the block, as liblzma gives it
    coefficients,  // libjpeg's coefficients of the whole block (plan/memory)
};

// What an encoder keeps from block to block: `fixed` bytes and `perpixel`
// for each pixel of a block.
struct encodercost {
    uint64_t fixed = 0;
    uint64_t perpixel = 0;
};

struct codec {
    const char *keyword;         // -c's word; null for a codec -c does not name
    codecsuffix suffix;          // what may follow it
    uint16_t code;               // the TIFF Compression
    const char *name;            // the codec in messages
    bool predictor;              // takes a Predictor
    int minquality, maxquality;  // the range of its quality; 0 to 0: it takes none
    uint32_t blockside;          // the most pixels a block has a side; 0: any
    bool contiguous;             // codes a pixel's samples together only (no -p separate)
    bool alphasample;            // holds -A's alpha as a fourth sample, not as a mask image
    codecgrowth growth;
    encodercost encoder;  // its encoder's state; lossless WebP's is `lossless`
    encodercost lossless;
    encodersizing sizing;  // how its encoder's state is found
    codecheight height;
    bool trial;  // the plan tries it on scratch images before the run
    // The workers whose blocks the one writer keeps up with, unless -j
    // says otherwise: a codec that encodes near the speed of the write
    // gains nothing from more, which only contend with the writer for the
    // CPUs and the memory. 0: as many as the CPUs.
    unsigned keepup;
};

// The rows, in the order --help lists them.
extern const codec codecs[];
extern const size_t codeccount;

// The row of the TIFF code `code`: for a code -c does not name, which the
// output keeps from the input, a row of the facts that hold for any codec.
const codec &codecof(uint16_t code);

// The row whose keyword `value` begins with, or null.
const codec *codecnamed(const char *value);

// Unasked strips of a codec set up for each strip: about this many bytes
// a plane.
constexpr uint64_t stripsetupbytes = 192 * 1024;

}  // namespace quorbel

#endif
