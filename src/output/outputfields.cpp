#include "outputfields.h"

#include "carrytags.h"
#include "compression.h"
#include "maskfields.h"

namespace quorbel {

namespace {

// Tiles or strips, and only the fields of the one chosen: a tiled image
// drops the RowsPerStrip carried from a striped input.
bool layout(TIFF *out, const outputfields &f) {
    if (f.tilewidth != 0)
        return TIFFUnsetField(out, TIFFTAG_ROWSPERSTRIP) &&
               TIFFSetField(out, TIFFTAG_TILEWIDTH, f.tilewidth) &&
               TIFFSetField(out, TIFFTAG_TILELENGTH, f.tilelength);
    return f.rowsperstrip == 0 || TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, f.rowsperstrip);
}

// The fourth sample, with -A: unassociated alpha.
bool extrasamples(TIFF *out, int samples) {
    const uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
    return samples == 3 || TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, alpha);
}

}  // namespace

bool setoutputfields(TIFF *in, TIFF *out, const outputfields &f) {
    if (f.mask)
        return setmaskfields(out, f);
    const settings &opts = *f.opts;
    // The JPEG codec sizes a row as its settings are set: on a directory
    // after the first, the shape must come first.
    if (!TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.width) ||
        !TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.length) ||
        !TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, opts.samples) ||
        !TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8))
        return false;
    if (!applycompression(out, opts))
        return false;
    if (f.carry)
        carrytags(in, out);
    return TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.width) &&
           TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.length) &&
           TIFFSetField(out, TIFFTAG_PHOTOMETRIC, opts.photometric) &&
           TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, opts.samples) &&
           TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8) && extrasamples(out, opts.samples) &&
           TIFFSetField(out, TIFFTAG_PLANARCONFIG, opts.planarconfig) &&
           (f.subfiletype == 0 || TIFFSetField(out, TIFFTAG_SUBFILETYPE, f.subfiletype)) &&
           layout(out, f) &&
           (f.jpegtablebytes == 0 ||
            TIFFSetField(out, TIFFTAG_JPEGTABLES, f.jpegtablebytes, f.jpegtables));
}

}  // namespace quorbel
