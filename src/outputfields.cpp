#include "outputfields.h"

#include "carrytags.h"
#include "compression.h"

namespace quorbel {

bool setoutputfields(TIFF *in, TIFF *out, const outputfields &f) {
    const settings &opts = *f.opts;
    if (!applycompression(out, opts))
        return false;
    carrytags(in, out);
    return TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.width) &&
           TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.length) &&
           TIFFSetField(out, TIFFTAG_PHOTOMETRIC, opts.photometric) &&
           TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3) &&
           TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8) &&
           TIFFSetField(out, TIFFTAG_PLANARCONFIG, opts.planarconfig) &&
           (f.rowsperstrip == 0 || TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, f.rowsperstrip)) &&
           (f.jpegtablebytes == 0 ||
            TIFFSetField(out, TIFFTAG_JPEGTABLES, f.jpegtablebytes, f.jpegtables));
}

}  // namespace quorbel
