/*
 * Settles the output's codec in a fixed order: the scheme is settled first, because libtiff
 * accepts a codec's own tags only once that codec is set, and the photometric choice comes last,
 * from the scheme finally in effect.
 */
#include "compression.h"

namespace quorbel {

int choosephotometric(const settings &opts) {
    if (opts.compression == COMPRESSION_JPEG && opts.jpegcolormode == JPEGCOLORMODE_RGB &&
        opts.planarconfig == PLANARCONFIG_CONTIG)
        return PHOTOMETRIC_YCBCR;
    return PHOTOMETRIC_RGB;
}

void applycompression(TIFF *in, TIFF *out, settings &opts) {
    if (opts.compression == nocompression)
        TIFFGetField(in, TIFFTAG_COMPRESSION, &opts.compression);
    else
        TIFFSetField(out, TIFFTAG_COMPRESSION, int{opts.compression});

    switch (opts.compression) {
    case COMPRESSION_JPEG:
        TIFFSetField(out, TIFFTAG_JPEGQUALITY, opts.quality);
        TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, opts.jpegcolormode);
        break;
    case COMPRESSION_LZW:
    case COMPRESSION_DEFLATE:
        // A predictor of 0 sets no tag, so the codec keeps its own setting.
        if (opts.predictor != 0)
            TIFFSetField(out, TIFFTAG_PREDICTOR, int{opts.predictor});
        break;
    default:
        break;
    }
    opts.photometric = choosephotometric(opts);
}

}  // namespace quorbel
