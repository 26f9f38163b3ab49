#include "pagecopy.h"

#include <algorithm>

#include "blocks.h"
#include "carrytags.h"
#include "codecs.h"
#include "messages.h"
#include "outputformat.h"
#include "plan.h"
#include "processmemory.h"
#include "settings.h"
#include "sizes.h"
#include "tiffhandle.h"

namespace quorbel {

namespace {

uint16_t compressionof(TIFF *in) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
    return compression;
}

// Old-style JPEG keeps its tables, and often its data, at offsets of
// their own rather than in its blocks.
bool copyable(uint16_t compression) { return compression != COMPRESSION_OJPEG; }

// The codecs that know the Predictor field; for any other, the field is
// not the library's and reads differently.
bool predicting(uint16_t compression) { return codecof(compression).predictor; }

// The fields that say how the page's samples are laid out: their number
// and kinds, the planes, and the blocks.
bool setlayout(TIFF *in, TIFF *out) {
    uint16_t samples = 1, planar = PLANARCONFIG_CONTIG, photometric;
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
    bool ok = TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, int{samples}) &&
              TIFFSetField(out, TIFFTAG_PLANARCONFIG, int{planar});
    if (TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric))
        ok = ok && TIFFSetField(out, TIFFTAG_PHOTOMETRIC, int{photometric});
    uint16_t extras = 0;
    const uint16_t *kinds = nullptr;
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras > 0)
        ok = ok && TIFFSetField(out, TIFFTAG_EXTRASAMPLES, int{extras}, kinds);
    uint32_t tilewidth, tilelength;
    if (TIFFIsTiled(in) && TIFFGetField(in, TIFFTAG_TILEWIDTH, &tilewidth) &&
        TIFFGetField(in, TIFFTAG_TILELENGTH, &tilelength))
        ok = ok && TIFFSetField(out, TIFFTAG_TILEWIDTH, tilewidth) &&
             TIFFSetField(out, TIFFTAG_TILELENGTH, tilelength);
    return ok;
}

// The fields the codec decodes with: the predictor, LERC's parameters,
// and JPEG's tables, which the library on a new JPEG directory may
// otherwise reserve empty.
bool setcodecfields(TIFF *in, TIFF *out, uint16_t compression) {
    bool ok = true;
    uint16_t predictor;
    if (predicting(compression) && TIFFGetField(in, TIFFTAG_PREDICTOR, &predictor))
        ok = TIFFSetField(out, TIFFTAG_PREDICTOR, int{predictor});
    int version, added;
    if (compression == COMPRESSION_LERC && TIFFGetField(in, TIFFTAG_LERC_VERSION, &version) &&
        TIFFGetField(in, TIFFTAG_LERC_ADD_COMPRESSION, &added))
        ok = ok && TIFFSetField(out, TIFFTAG_LERC_VERSION, version) &&
             TIFFSetField(out, TIFFTAG_LERC_ADD_COMPRESSION, added);
    if (compression == COMPRESSION_JPEG) {
        uint32_t count = 0;
        const void *tables = nullptr;
        if (TIFFGetField(in, TIFFTAG_JPEGTABLES, &count, &tables) && tables && count > 0)
            ok = ok && TIFFSetField(out, TIFFTAG_JPEGTABLES, count, tables);
        else
            TIFFUnsetField(out, TIFFTAG_JPEGTABLES);
    }
    return ok;
}

// The sample range and the transfer function, where the page has them.
void setsamplefields(TIFF *in, TIFF *out) {
    double value;
    if (TIFFGetField(in, TIFFTAG_SMINSAMPLEVALUE, &value))
        TIFFSetField(out, TIFFTAG_SMINSAMPLEVALUE, value);
    if (TIFFGetField(in, TIFFTAG_SMAXSAMPLEVALUE, &value))
        TIFFSetField(out, TIFFTAG_SMAXSAMPLEVALUE, value);
    uint16_t samples = 1, extras = 0;
    const uint16_t *kinds = nullptr;
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extras, &kinds);
    // One curve for one colour sample, three otherwise, in both calls.
    const uint16_t *curves[3] = {nullptr, nullptr, nullptr};
    if (samples - extras > 1) {
        if (TIFFGetField(in, TIFFTAG_TRANSFERFUNCTION, &curves[0], &curves[1], &curves[2]))
            TIFFSetField(out, TIFFTAG_TRANSFERFUNCTION, curves[0], curves[1], curves[2]);
    } else if (TIFFGetField(in, TIFFTAG_TRANSFERFUNCTION, &curves[0])) {
        TIFFSetField(out, TIFFTAG_TRANSFERFUNCTION, curves[0]);
    }
}

}  // namespace

int plancopy(TIFF *in, const char *name, uint64_t fieldbytes, const infile &file,
             uint64_t memorylimit, copyplan &plan) {
    plan = copyplan{};
    const uint16_t compression = compressionof(in);
    if (!copyable(compression))
        return failwith(status_badinput, name, msg_cannotcopy, unsigned{compression});
    blockcensus census;
    if (!checkblocks(in, name, census))
        return status_badinput;
    plan.tiled = TIFFIsTiled(in);
    plan.blocks = census.blocks;
    plan.largestblock = census.largest;
    const uint64_t filesize = TIFFGetSizeProc(in)(TIFFClientdata(in));
    uint64_t blockbytes = 0;
    for (uint32_t b = 0; b < census.blocks; b++)
        blockbytes = add(blockbytes, std::min(TIFFGetStrileByteCount(in, b), filesize));
    // Both handles' fields and tables, the output's as it writes them, both
    // files' buffers, and one block, beside the process's own.
    const uint64_t tables = mul(census.blocks, 2 * memorytableentry + filetableentry);
    const uint64_t memory =
        add(add(add(mul(fieldbytes, 2), tables), file.heldbytes()),
            add(add(readbuffersize + writebuffersize, census.largest), processbytes()));
    if (memory > memorylimit)
        return overlimit(name, file.limitfor(memory), memorylimit);
    plan.worstbytes = worstcopy(blockbytes, census.blocks, fieldbytes);
    plan.memory = memory;
    return status_ok;
}

bool setcopyfields(TIFF *in, TIFF *out) {
    const uint16_t compression = compressionof(in);
    if (!TIFFSetField(out, TIFFTAG_COMPRESSION, int{compression}))
        return false;
    carrytags(in, out, carrymode::copied);
    if (!setlayout(in, out) || !setcodecfields(in, out, compression))
        return false;
    setsamplefields(in, out);
    return true;
}

int copyblocks(TIFF *in, const infile &file, const char *inname, TIFF *out, const copyplan &plan) {
    const tmsize_t room = static_cast<tmsize_t>(std::max<uint64_t>(plan.largestblock, 1));
    tiffbuffer block = allocatebuffer(room);
    if (!block)
        return failwith(status_badinput, inname, msg_memory);
    for (uint32_t b = 0; b < plan.blocks; b++) {
        const uint64_t bytes = TIFFGetStrileByteCount(in, b);
        if (bytes == 0)
            continue;  // a block the page never wrote stays unwritten
        const tmsize_t got = plan.tiled ? TIFFReadRawTile(in, b, block.get(), room)
                                        : TIFFReadRawStrip(in, b, block.get(), room);
        if (got < 0 || static_cast<uint64_t>(got) != bytes || file.decodefailed())
            return failwith(status_badinput, inname, msg_unreadable);
        const tmsize_t put = plan.tiled ? TIFFWriteRawTile(out, b, block.get(), got)
                                        : TIFFWriteRawStrip(out, b, block.get(), got);
        if (put != got)
            return status_badoutput;
    }
    return status_ok;
}

}  // namespace quorbel
