/*
 * Puts the fields of one output image on a TIFF handle in a fixed order, stopping with false at
 * the first one refused; fields set before that stay on the handle.
 */
#include "outputfields.h"

#include "carrytags.h"
#include "compression.h"

namespace quorbel {

namespace {

bool layout(TIFF *out, const outputfields &f) {
    // A nonzero tile width alone picks tiles, and `rowsperstrip` is then ignored.
    if (f.tilewidth != 0)
        return TIFFSetField(out, TIFFTAG_TILEWIDTH, f.tilewidth) &&
               TIFFSetField(out, TIFFTAG_TILELENGTH, f.tilelength);
    // Zero counts as success with nothing set: 0 makes no call, 16 asks for strips of 16 rows.
    return f.rowsperstrip == 0 || TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, f.rowsperstrip);
}

}  // namespace

bool setoutputfields(TIFF *in, TIFF *out, const outputfields &f) {
    const settings &opts = *f.opts;
    // The JPEG codec sizes a row as its settings are set: on a directory
    // after the first, the shape must come first.
    if (!TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.width) ||
        !TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.length) ||
        !TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3) ||
        !TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8))
        return false;
    if (!applycompression(out, opts))
        return false;
    // No result is checked here, so carrying cannot make the call fail.
    if (f.carry)
        carrytags(in, out);
    // The shape is set again after carrying so that the plan's values replace any left by the
    // steps above.
    return TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.width) &&
           TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.length) &&
           TIFFSetField(out, TIFFTAG_PHOTOMETRIC, opts.photometric) &&
           TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3) &&
           TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8) &&
           TIFFSetField(out, TIFFTAG_PLANARCONFIG, opts.planarconfig) &&
           (f.subfiletype == 0 || TIFFSetField(out, TIFFTAG_SUBFILETYPE, f.subfiletype)) &&
           layout(out, f) &&
           (f.jpegtablebytes == 0 ||
            TIFFSetField(out, TIFFTAG_JPEGTABLES, f.jpegtablebytes, f.jpegtables));
}

}  // namespace quorbel
