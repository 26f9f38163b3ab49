#include "plan.h"

#include <sched.h>

#include <algorithm>
#include <vector>

#include "blocks.h"
#include "carrytags.h"
#include "compression.h"
#include "memtiff.h"
#include "messages.h"
#include "outputformat.h"
#include "pipeline.h"
#include "sizes.h"
#include "tiffhandle.h"

namespace quorbel {

namespace {

constexpr uint64_t writebuffer = 4 * mib;     // the output file's own buffer
constexpr uint64_t tableentry = 16;           // the library's 64-bit offset and count
constexpr uint64_t minrawbuffer = 8 * 1024;   // the library's smallest encode buffer
constexpr uint32_t trialside = 16;            // the scratch image the codec is tried on
constexpr uint64_t readbuffer = mib;          // each input handle's read-ahead
constexpr unsigned uncompressedthreads = 2;   // workers that keep up with the write

// Writes the layout fields, each checked.
bool setlayout(TIFF *out, const outputplan &plan, uint32_t rowsperstrip) {
    return TIFFSetField(out, TIFFTAG_PHOTOMETRIC, plan.opts.photometric) &&
           TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3) &&
           TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8) &&
           TIFFSetField(out, TIFFTAG_PLANARCONFIG, plan.opts.planarconfig) &&
           (rowsperstrip == 0 || TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsperstrip));
}

// Sets everything but RowsPerStrip, which the library chooses only once
// the other fields are in place.
bool setfields(TIFF *in, TIFF *out, const outputplan &plan) {
    if (!applycompression(out, plan.opts))
        return false;
    carrytags(in, out);
    return TIFFSetField(out, TIFFTAG_IMAGEWIDTH, plan.width) &&
           TIFFSetField(out, TIFFTAG_IMAGELENGTH, plan.length) && setlayout(out, plan, 0);
}

// Encodes a small image with the plan's fields and codec, so that a codec
// or setting the library refuses at its first write is refused before the
// output exists. The library says why.
bool trialencode(TIFF *in, const char *outname, outputplan &plan) {
    memtiff scratch;
    const openoptions options = makeoptions(16 * mib, true);
    TIFF *tif = scratch.open(outname, "w", options.get());
    if (!tif)
        return false;
    outputplan small = plan;
    small.width = small.length = trialside;
    if (!setfields(in, tif, small) || !TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, trialside))
        return false;
    std::vector<uint8_t> strip(trialside * trialside * (plan.planes == 1 ? 3 : 1), 0);
    for (int p = 0; p < plan.planes; p++)
        if (TIFFWriteEncodedStrip(tif, static_cast<uint32_t>(p), strip.data(),
                                  static_cast<tmsize_t>(strip.size())) < 0)
            return false;
    // Strips encoded apart are abbreviated JPEG streams: the output must
    // carry the tables they were encoded against, the same for every strip.
    uint32_t count = 0;
    const uint8_t *tables = nullptr;
    if (plan.opts.compression == COMPRESSION_JPEG &&
        TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && tables)
        plan.jpegtables.assign(tables, tables + count);
    return scratch.close();
}

// A codec or codec setting the output cannot have.
int refusal(const char *outname, uint16_t compression) {
    if (!TIFFIsCODECConfigured(compression))
        return failwith(status_badoutput, outname, msg_noencoder, unsigned{compression});
    return failwith(status_badoutput, outname, msg_refused);
}

// The fields on a scratch image of the real size: the library's choice
// of strip height, and the row size it will expect.
int probe(TIFF *in, const char *inname, const char *outname, const settings &opts,
          outputplan &plan) {
    memtiff scratch;
    const openoptions quiet = makeoptions(16 * mib, true);
    TIFF *tif = scratch.open(outname, "w", quiet.get());
    if (!tif || !setfields(in, tif, plan))
        return refusal(outname, plan.opts.compression);
    plan.rowsperstrip = TIFFDefaultStripSize(tif, static_cast<uint32_t>(opts.rowsperstrip));
    if (plan.rowsperstrip == 0)
        return failwith(status_badinput, inname, msg_zerostrip);
    if (!TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, plan.rowsperstrip))
        return refusal(outname, plan.opts.compression);
    if (TIFFScanlineSize64(tif) != mul(plan.width, plan.planes == 1 ? 3 : 1))
        return failwith(status_badinput, inname, msg_rowsize);
    return status_ok;
}

// The bands, and as many threads as asked, no more than there are bands,
// fewer where their buffers would pass the memory limit. Unasked, as many
// as the CPUs; but uncompressed output is bound by the one thread that
// writes, and more than two workers only contend with it for the memory
// and the page cache (186 ms at 15 threads, 102 ms at 2, 155 ms at 1, for
// 192 MB written).
void choosethreads(TIFF *in, const settings &opts, uint64_t largestblock, outputplan &plan) {
    uint32_t blockrows = 0;
    if (TIFFIsTiled(in))
        TIFFGetField(in, TIFFTAG_TILELENGTH, &blockrows);
    else
        TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &blockrows);
    plan.bandrows = bandrows(plan, std::min(blockrows, plan.length));
    const uint64_t bands =
        plan.length == 0 ? 1 : (uint64_t{plan.length} + plan.bandrows - 1) / plan.bandrows;
    unsigned asked = opts.threads ? opts.threads : availablecpus();
    if (!opts.threads && plan.opts.compression == COMPRESSION_NONE)
        asked = std::min(asked, uncompressedthreads);
    plan.threads = static_cast<unsigned>(std::min<uint64_t>(asked, bands));
    plan.memory = estimatememory(in, plan, largestblock);
    while (plan.threads > 1 && plan.memory.total() > opts.memorylimit) {
        plan.threads--;
        plan.memory = estimatememory(in, plan, largestblock);
    }
}


}  // namespace

uint64_t memoryneeds::total() const { return add(add(input, output), tables); }

uint64_t stripsize(uint32_t width, uint32_t rows, int planes) {
    return mul(mul(width, planes == 1 ? 3 : 1), rows);
}

unsigned availablecpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

memoryneeds estimatememory(TIFF *in, const outputplan &plan, uint64_t largestblock) {
    memoryneeds m;
    const uint32_t rows = std::max<uint32_t>(std::min(plan.rowsperstrip, plan.length), 1);
    const uint64_t strip = stripsize(plan.width, rows, plan.planes);
    const bool raw = plan.opts.compression == COMPRESSION_NONE;
    // Each worker: its input's buffers and read-ahead, and for a codec its
    // strip per plane, the library's encode buffer and the predictor's copy.
    uint64_t input = add(largestblock, readbuffer);
    if (TIFFIsTiled(in)) {
        uint32_t tilelength = 0;
        TIFFGetField(in, TIFFTAG_TILELENGTH, &tilelength);
        const uint64_t band = mul(mul(plan.width, std::min(tilelength, plan.length)), 2);
        input = add(input, add(TIFFTileSize64(in), band));
    } else {
        // The scanline as stored and the row of indices, at most 2 bytes each.
        input = add(input, add(TIFFScanlineSize64(in), mul(plan.width, 2)));
    }
    uint64_t encoding = 0;
    if (!raw) {
        encoding = add(mul(strip, plan.planes), std::max(strip, minrawbuffer));
        if (plan.opts.predictor != 0)
            encoding = add(encoding, strip);
    }
    // The bands in flight, each at the most its codec could make of it.
    const uint64_t strips = std::max<uint32_t>(plan.bandrows, 1) / std::max<uint32_t>(rows, 1);
    const uint64_t rowbytes = mul(plan.width, plan.planes == 1 ? 3 : 1);
    const uint64_t band =
        mul(mul(worststrip(plan.opts.compression, rowbytes, rows), std::max<uint64_t>(strips, 1)),
            plan.planes);
    const uint64_t inflight = plan.threads <= 1 ? 1 : uint64_t{plan.threads} + 2;
    m.input = add(mul(input, plan.threads), readbuffer);
    m.output = add(add(mul(encoding, plan.threads), mul(band, inflight)), writebuffer);
    const uint64_t outstrips = plan.length / std::max<uint32_t>(plan.rowsperstrip, 1) + 1;
    const uint64_t inblocks = TIFFIsTiled(in) ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
    m.tables = add(mul(mul(outstrips, plan.planes), tableentry), mul(inblocks, tableentry));
    return m;
}

bool applyplan(TIFF *in, TIFF *out, const char *outname, const outputplan &plan) {
    if (!setfields(in, out, plan) || !TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, plan.rowsperstrip))
        return report(outname, msg_refused);
    return true;
}

int makeplan(TIFF *in, const char *inname, const char *outname, const settings &opts,
             outputplan &plan) {
    plan = outputplan{};
    plan.opts = opts;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &plan.width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &plan.length);
    uint16_t incompression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &incompression);
    if (!TIFFIsCODECConfigured(incompression))
        return failwith(status_badinput, inname, msg_nodecoder, unsigned{incompression});
    blockcensus census;
    if (!checkblocks(in, inname, census))
        return status_badinput;

    settlecompression(in, plan.opts);
    plan.planes = plan.opts.planarconfig == PLANARCONFIG_SEPARATE ? 3 : 1;
    if (!TIFFIsCODECConfigured(plan.opts.compression))
        return refusal(outname, plan.opts.compression);

    const int probed = probe(in, inname, outname, opts, plan);
    if (probed != status_ok)
        return probed;
    uint16_t fillorder = FILLORDER_MSB2LSB;
    TIFFGetField(in, TIFFTAG_FILLORDER, &fillorder);
    plan.reversebits =
        plan.opts.compression == COMPRESSION_NONE && fillorder == FILLORDER_LSB2MSB;
    choosethreads(in, opts, census.largest, plan);
    const uint64_t needed = plan.memory.total();
    // The limit is at most 2^60 bytes, so every buffer within it fits the
    // library's sizes too.
    if (needed > opts.memorylimit) {
        const unsigned long long neededmib = needed / mib + (needed % mib != 0);
        return failwith(status_badinput, inname, msg_overlimit, neededmib,
                        static_cast<unsigned long long>(opts.memorylimit / mib));
    }

    outputshape shape;
    shape.width = plan.width;
    shape.length = plan.length;
    shape.rowsperstrip = plan.rowsperstrip;
    shape.planes = plan.planes;
    shape.compression = plan.opts.compression;
    shape.fieldbytes = carriedbytes(in);
    plan.bigtiff = needsbigtiff(shape);

    if (!trialencode(in, outname, plan))
        return refusal(outname, plan.opts.compression);
    return status_ok;
}

}  // namespace quorbel
