#include "compression.h"

#include "codecs.h"

namespace quorbel {

namespace {

constexpr int zstdlevel = 3;
// Lossless WebP's level is libwebp's effort, not a quality: libtiff's
// default, which GDAL writes too. On the class maps tried, 100 took a
// tenth longer for the same bytes.
constexpr int webplosslesslevel = 75;

// JPEG as GDAL writes it. The JPEGTables hold the quantisation tables
// alone, so that each block's Huffman tables are its own, optimised. A
// YCbCr image names its subsampling, 2 by 2 as the codec makes it, and its
// ReferenceBlackWhite: without the first, a reader learns the subsampling
// by decoding the first block of every image it opens.
bool applyjpeg(TIFF *out, const settings &opts) {
    if (!TIFFSetField(out, TIFFTAG_JPEGQUALITY, opts.quality) ||
        !TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, opts.jpegcolormode) ||
        !TIFFSetField(out, TIFFTAG_JPEGTABLESMODE, JPEGTABLESMODE_QUANT))
        return false;
    if (opts.photometric != PHOTOMETRIC_YCBCR)
        return true;
    float referenceblackwhite[] = {0, 255, 128, 255, 128, 255};
    return TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, 2, 2) &&
           TIFFSetField(out, TIFFTAG_REFERENCEBLACKWHITE, referenceblackwhite);
}

}  // namespace

int choosephotometric(const settings &opts) {
    if (opts.compression == COMPRESSION_JPEG && opts.jpegcolormode == JPEGCOLORMODE_RGB &&
        opts.planarconfig == PLANARCONFIG_CONTIG)
        return PHOTOMETRIC_YCBCR;
    return PHOTOMETRIC_RGB;
}

void settlecompression(TIFF *in, settings &opts) {
    // A carried compression carries its predictor: without it, a
    // differenced input can come out several times larger.
    if (opts.compression == nocompression) {
        opts.compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &opts.compression);
        uint16_t predictor = PREDICTOR_NONE;
        opts.predictor = TIFFGetField(in, TIFFTAG_PREDICTOR, &predictor) &&
                                 predictor != PREDICTOR_NONE
                             ? predictor
                             : 0;
    }
    const codec &c = codecof(opts.compression);
    if (!c.predictor)
        opts.predictor = 0;
    opts.photometric = choosephotometric(opts);
    // A codec that cannot hold a fourth sample gets a mask image instead.
    opts.samples = opts.alpha && c.alphasample ? 4 : 3;
}

bool applycompression(TIFF *out, const settings &opts) {
    if (!TIFFSetField(out, TIFFTAG_COMPRESSION, int{opts.compression}))
        return false;
    if (opts.compression == COMPRESSION_JPEG)
        return applyjpeg(out, opts);
    if (opts.compression == COMPRESSION_WEBP)
        return TIFFSetField(out, TIFFTAG_WEBP_LOSSLESS, opts.lossless ? 1 : 0) &&
               TIFFSetField(out, TIFFTAG_WEBP_LEVEL,
                            opts.lossless ? webplosslesslevel : opts.quality);
    // Zstandard at its own default level rather than libtiff's 9: a quarter
    // of the CPU time, for 4% to 6% more bytes on the benchmark's images.
    if (opts.compression == COMPRESSION_ZSTD && !TIFFSetField(out, TIFFTAG_ZSTD_LEVEL, zstdlevel))
        return false;
    if (opts.predictor != 0)
        return TIFFSetField(out, TIFFTAG_PREDICTOR, int{opts.predictor}) != 0;
    return true;
}

}  // namespace quorbel
