/*
 * Derives a mask directory's fields from its image's and sets them on a handle; setoutputfields
 * branches to setmaskfields on the mask flag, before it reaches the image's codec settings or
 * carried tags.
 */
#include "maskfields.h"

namespace quorbel {

outputfields maskfields(const outputfields &image) {
    outputfields f = image;
    f.mask = true;
    f.carry = false;
    f.jpegtables = nullptr;
    f.jpegtablebytes = 0;
    // Of the image's own bits only the reduced-image one is kept: a reduced image's mask gets 4 |
    // 1 = 5, a full-size one's 4.
    f.subfiletype = FILETYPE_MASK | (image.subfiletype & FILETYPE_REDUCEDIMAGE);
    return f;
}

bool setmaskfields(TIFF *out, const outputfields &f) {
    // Runs before the fields below, though its result is tested last; zero rowsperstrip sets
    // nothing and counts as success.
    const bool layout = f.tilewidth != 0
                            ? TIFFSetField(out, TIFFTAG_TILEWIDTH, f.tilewidth) &&
                                  TIFFSetField(out, TIFFTAG_TILELENGTH, f.tilelength)
                            : f.rowsperstrip == 0 ||
                                  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, f.rowsperstrip);
    return TIFFSetField(out, TIFFTAG_SUBFILETYPE, f.subfiletype | FILETYPE_MASK) &&
           TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.width) &&
           TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.length) &&
           TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1) &&
           TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1) &&
           TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
           TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MASK) &&
           TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) && layout;
}

}  // namespace quorbel
