#include "codectrial.h"

#include "memtiff.h"
#include "messages.h"
#include "outputfields.h"
#include "sizes.h"
#include "tiffhandle.h"

namespace quorbel {

namespace {

constexpr uint32_t trialside = 16;  // the scratch image the codec is tried on

}  // namespace

int refusal(const char *outname, uint16_t compression) {
    // A codec that isn't built into the library gets its own message, with its number; otherwise a
    // setting was refused.
    if (!TIFFIsCODECConfigured(compression))
        return failwith(status_badoutput, outname, msg_noencoder, unsigned{compression});
    return failwith(status_badoutput, outname, msg_refused);
}

int probestripheight(TIFF *in, const char *inname, const char *outname, const settings &opts,
                     uint32_t width, uint32_t length, int32_t requested, uint32_t &rowsperstrip) {
    memtiff scratch;
    const openoptions quiet = makeoptions(16 * mib, true);
    TIFF *tif = scratch.open(outname, "w", quiet.get());
    const outputfields fields{&opts, width, length, 0};
    if (!tif || !setoutputfields(in, tif, fields))
        return refusal(outname, opts.compression);
    rowsperstrip = TIFFDefaultStripSize(tif, static_cast<uint32_t>(requested));
    if (rowsperstrip == 0)
        return failwith(status_badinput, inname, msg_zerostrip);
    if (!TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsperstrip))
        return refusal(outname, opts.compression);
    if (TIFFScanlineSize64(tif) != mul(width, samplesperplane(opts)))
        return failwith(status_badinput, inname, msg_rowsize);
    scratch.discard();  // only asked: its directory would be written for no one
    return status_ok;
}

bool trialencode(TIFF *in, const char *outname, const settings &opts,
                 std::vector<uint8_t> &jpegtables) {
    memtiff scratch;
    const openoptions options = makeoptions(16 * mib, true);
    TIFF *tif = scratch.open(outname, "w", options.get());
    const outputfields fields{&opts, trialside, trialside, trialside};
    if (!tif || !setoutputfields(in, tif, fields))
        return false;
    // The strips themselves are encoded apart (lzmaencoder.h): the trial needs
    // only the library's smallest encoder, not preset 6's 94 MiB.
    if (opts.compression == COMPRESSION_LZMA && !TIFFSetField(tif, TIFFTAG_LZMAPRESET, 0))
        return false;
    const int planes = planesof(opts);
    std::vector<uint8_t> strip(trialside * trialside * samplesperplane(opts), 0);
    for (int p = 0; p < planes; p++)
        if (TIFFWriteEncodedStrip(tif, static_cast<uint32_t>(p), strip.data(),
                                  static_cast<tmsize_t>(strip.size())) < 0)
            return false;
    // Strips encoded apart are abbreviated JPEG streams: the output must
    // carry the tables they were encoded against, the same for every strip.
    uint32_t count = 0;
    const uint8_t *tables = nullptr;
    if (opts.compression == COMPRESSION_JPEG &&
        TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && tables)
        jpegtables.assign(tables, tables + count);
    return scratch.close();
}

}  // namespace quorbel
