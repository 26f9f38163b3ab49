#include "plan.h"

#include <algorithm>
#include <vector>

#include "bands.h"
#include "blocks.h"
#include "carrytags.h"
#include "codecs.h"
#include "codectrial.h"
#include "compression.h"
#include "messages.h"
#include "outputformat.h"
#include "processmemory.h"
#include "sizes.h"
#include "tiffhandle.h"

namespace quorbel {

namespace {

// The pixels of a band's part at least: a run of small tiles makes one, so
// that the workers take the lock once for many.
constexpr uint64_t partpixels = uint64_t{1} << 17;

const char *faxname(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_CCITTRLE:
        return "CCITT RLE";
    case COMPRESSION_CCITTFAX3:
        return "CCITT Group 3 fax";
    case COMPRESSION_CCITTFAX4:
        return "CCITT Group 4 fax";
    default:
        return "CCITT RLEW";
    }
}

bool faxcodec(uint16_t compression) {
    return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
           compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
}

// The fax codecs hold 1-bit images only: deeper indices stored with one
// cannot be decoded, which the library says when it tries the first block.
int checkfaxinput(TIFF *in, const char *inname, uint16_t compression, int bits) {
    if (!faxcodec(compression) || bits == 1)
        return status_ok;
    const bool tiled = TIFFIsTiled(in);
    const uint64_t size = tiled ? TIFFTileSize64(in) : TIFFStripSize64(in);
    tiffbuffer block = allocatebuffer(static_cast<tmsize_t>(std::min<uint64_t>(size, 16 * mib)));
    if (!block)
        return failwith(status_badinput, inname, msg_memory);
    const tmsize_t n = static_cast<tmsize_t>(std::min<uint64_t>(size, 16 * mib));
    const tmsize_t got = tiled ? TIFFReadEncodedTile(in, 0, block.get(), n)
                               : TIFFReadEncodedStrip(in, 0, block.get(), n);
    return got < 0 ? status_badinput : status_ok;
}

// Unasked, a codec whose every block is a picture of its own (WebP) gets
// strips of about the pixels of a --cog tile, in whole rows of its 16 x 16
// macroblocks: on the library's strips of a few rows its prediction has
// nothing to work from.
int32_t picturerows(const codec &c, uint32_t width) {
    constexpr uint64_t pixels = uint64_t{cogtile} * cogtile, macroblock = 16;
    const uint64_t rows = ceildiv(pixels, std::max<uint32_t>(width, 1));
    return static_cast<int32_t>(std::min<uint64_t>(ceildiv(rows, macroblock) * macroblock,
                                                   c.blockside / macroblock * macroblock));
}

// The strip height to ask the library for. Unasked, a codec that sets up
// its encoder for every strip (Zstandard, LZMA) gets strips of about
// stripsetupbytes a plane: on strips of one row the set-up is most of its
// time, and taller strips also compress better. -r always holds.
int32_t requestedrows(const settings &opts, uint32_t width) {
    const int samples = samplesperplane(opts);
    const codec &c = codecof(opts.compression);
    if (opts.rowsperstrip > 0 || c.height == codecheight::library)
        return opts.rowsperstrip;
    if (c.height == codecheight::picture)
        return picturerows(c, width);
    const uint64_t rowbytes = std::max<uint64_t>(mul(width, samples), 1);
    return static_cast<int32_t>(std::clamp<uint64_t>(stripsetupbytes / rowbytes, 1, INT32_MAX));
}

// The sizes every stage allocates, from the strip height on. The rows of a
// strip are at most the image's length: a huge -r means one strip, and
// costs what -r LENGTH costs.
int settlesizes(TIFF *in, const char *inname, outputplan &plan) {
    plan.blockrows = std::max<uint32_t>(std::min(plan.rowsperstrip, plan.length), 1);
    const int samples = samplesperplane(plan.opts);
    plan.rowbytes = mul(plan.width, samples);
    if (plan.tiled) {
        // Tiles are whole: the last row and column of them are padded.
        plan.blockrows = plan.opts.tilelength;
        plan.tilewidth = plan.opts.tilewidth;
        plan.rowbytes = mul(plan.tilewidth, samples);
        plan.tilesacross = static_cast<uint32_t>(ceildiv(plan.width, plan.tilewidth));
    }
    plan.blocksdown = plan.length == 0 ? 0 : ceildiv(plan.length, plan.blockrows);
    if (mul(mul(plan.blocksdown, plan.tilesacross), plan.planes) > UINT32_MAX)
        return failwith(status_badinput, inname, plan.tiled ? msg_toomanytiles : msg_toomanystrips);
    uint16_t fillorder = FILLORDER_MSB2LSB;
    TIFFGetField(in, TIFFTAG_FILLORDER, &fillorder);
    plan.reversebits = plan.raw && fillorder == FILLORDER_LSB2MSB;
    return status_ok;
}

// A codec that codes blocks of at most so many pixels a side (codecs.h):
// a wider or taller strip or tile would fail only once the run was writing
// it. The refusal names the option that helps; it is the choice of
// options at fault, whichever the codec, so the status is misuse's.
int checkblockside(const char *outname, const outputplan &plan) {
    const codec &c = codecof(plan.opts.compression);
    const uint32_t side = c.blockside, blockwidth = plan.blockwidth();
    if (side == 0 || (blockwidth <= side && plan.blockrows <= side))
        return status_ok;
    const char *advice = plan.tiled          ? msg_smallertiles
                         : blockwidth > side ? msg_tilesinstead
                                             : msg_fewerrows;
    return failwith(status_badinput, outname, msg_blockside, c.name, side, blockwidth,
                    plan.blockrows, advice);
}

// A codec that codes a pixel's samples together only: separate planes
// would fail only once the run was writing them.
int checkcontiguous(const char *outname, const settings &opts) {
    const codec &c = codecof(opts.compression);
    if (!c.contiguous || opts.planarconfig == PLANARCONFIG_CONTIG)
        return status_ok;
    return failwith(status_badinput, outname, msg_separate, c.name);
}

}  // namespace

uint64_t worstoutput(const outputplan &plan) {
    outputshape shape;
    shape.width = plan.width;
    shape.length = plan.length;
    shape.rowsperstrip = plan.blockrows;
    shape.tilewidth = plan.tiled ? plan.tilewidth : 0;
    shape.planes = plan.planes;
    shape.samples = plan.opts.samples;
    shape.compression = plan.opts.compression;
    shape.fieldbytes = plan.carryfields ? plan.carriedfields : 0;
    shape.mask = plan.maskimage;
    return worstfile(shape);
}

uint64_t memoryneeds::total() const {
    return add(add(add(input, bands), add(workers, output)), add(held, process));
}

int overlimit(const char *name, uint64_t needed, uint64_t limit) {
    return failwith(status_badinput, name, msg_overlimit,
                    static_cast<unsigned long long>(ceildiv(needed, mib)),
                    static_cast<unsigned long long>(limit / mib));
}

int checkfields(const infile &file, const char *name, uint64_t fieldbytes, uint64_t limit) {
    // Fields within the limit are loaded, so that the plan names what the
    // whole run needs; a refusal here names them beside the process's own.
    const uint64_t needed = add(fieldbytes == nosize ? 0 : fieldbytes, file.heldbytes());
    return needed > limit ? overlimit(name, file.limitfor(add(needed, processbytes())), limit)
                          : status_ok;
}

uint64_t fitmemory(TIFF *in, uint64_t held, outputplan &plan) {
    plan.held = held;
    choosethreads(in, plan.opts, plan);
    return plan.memory.total();
}

uint32_t outputplan::tilesperpart() const {
    if (!tiled)
        return 1;
    const uint64_t pixels = std::max<uint64_t>(mul(tilewidth, blockrows), 1);
    return static_cast<uint32_t>(std::min<uint64_t>(ceildiv(partpixels, pixels), tilesacross));
}

uint32_t outputplan::bandparts() const {
    if (!tiled)
        return 1;
    return static_cast<uint32_t>(ceildiv(tilesacross, tilesperpart())) + (maskimage ? 1 : 0);
}

uint32_t outputplan::firstrow(uint64_t band) const {
    return static_cast<uint32_t>(std::min<uint64_t>(band * bandrows(), length));
}

uint32_t outputplan::rowsof(uint64_t band) const {
    return static_cast<uint32_t>(std::min<uint64_t>(bandrows(), length - firstrow(band)));
}

uint32_t outputplan::blocksdownof(uint64_t band) const {
    return static_cast<uint32_t>(std::min<uint64_t>(bandblocks, blocksdown - band * bandblocks));
}

uint64_t outputplan::bandindexbytes() const {
    return mul(std::min<uint64_t>(bandrows(), length), input.indexrowbytes);
}

uint64_t outputplan::blockbytes(uint32_t rows) const { return mul(rowbytes, rows); }

int makelevelplan(TIFF *in, const char *inname, const outputplan &main, uint32_t width,
                  uint32_t length, outputplan &level) {
    level = main;
    level.width = width;
    level.length = length;
    level.carryfields = false;
    inputlayout &l = level.input;
    l = inputlayout{};
    l.bits = main.input.bits;
    l.width = width;
    l.length = length;
    l.blockrows = 1;
    l.blocks = length;
    l.indexbytes = main.input.indexbytes;
    l.indexrowbytes = mul(width, l.indexbytes);
    level.inputfile = inputcosts{};
    level.largestblock = 0;
    const int sized = settlesizes(in, inname, level);
    if (sized != status_ok)
        return sized;
    level.reversebits = main.reversebits;
    choosebands(level);
    choosethreads(in, main.opts, level);
    return status_ok;
}

int makeplan(TIFF *in, const char *inname, const char *outname, const settings &opts,
             const inputcosts &costs, outputplan &plan) {
    plan = outputplan{};
    plan.opts = opts;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &plan.width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &plan.length);
    uint16_t bits = 8, incompression = COMPRESSION_NONE;
    TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &incompression);
    if (!TIFFIsCODECConfigured(incompression))
        return failwith(status_badinput, inname, msg_nodecoder, unsigned{incompression});
    blockcensus census;
    if (!checkblocks(in, inname, census))
        return status_badinput;
    const int fax = checkfaxinput(in, inname, incompression, bits);
    if (fax != status_ok)
        return fax;

    settlecompression(in, plan.opts);
    const int planes = checkcontiguous(outname, plan.opts);
    if (planes != status_ok)
        return planes;
    if (faxcodec(plan.opts.compression))
        return failwith(status_badinput, inname, msg_faxoutput, unsigned{plan.opts.compression},
                        faxname(plan.opts.compression));
    plan.planes = planesof(plan.opts);
    plan.raw = plan.opts.compression == COMPRESSION_NONE;
    plan.tiled = plan.opts.tilewidth != 0;
    if (!TIFFIsCODECConfigured(plan.opts.compression))
        return refusal(outname, plan.opts.compression);
    if (!describeinput(in, inname, bits, plan.width, plan.length, plan.input))
        return status_badinput;
    plan.fill = sparsefill(in, bits);

    const int probed = probestripheight(in, inname, outname, plan.opts, plan.width, plan.length,
                                        requestedrows(plan.opts, plan.width), plan.rowsperstrip);
    if (probed != status_ok)
        return probed;
    const int sized = settlesizes(in, inname, plan);
    if (sized != status_ok)
        return sized;
    const int coded = checkblockside(outname, plan);
    if (coded != status_ok)
        return coded;
    plan.inputfile = costs;
    plan.carriedfields = carriedbytes(in);
    plan.largestblock = census.largest;
    choosebands(plan);
    choosethreads(in, opts, plan);
    if (codecof(plan.opts.compression).trial &&
        !trialencode(in, outname, plan.opts, plan.jpegtables))
        return refusal(outname, plan.opts.compression);
    return status_ok;
}

}  // namespace quorbel
