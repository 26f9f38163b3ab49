#include "carrytags.h"

#include <cstring>
#include <string>

#include "fieldinfo.h"
#include "gdalmetadata.h"

namespace quorbel {

// Not carried: InkNames (333), which names the inks of a separated (CMYK)
// image, means nothing for RGB output, and comes without its length;
// and Compression, which the output's plan sets once to its final value,
// since the input's codec set and then replaced leaves its state behind.
// For an expanded page, SampleFormat goes only as 1: the output's samples
// are unsigned bytes.
const tagrow tags[] = {
    {TIFFTAG_IMAGEWIDTH, 1, TIFF_LONG},
    {TIFFTAG_IMAGELENGTH, 1, TIFF_LONG},
    {TIFFTAG_BITSPERSAMPLE, 1, TIFF_SHORT},
    {TIFFTAG_FILLORDER, 1, TIFF_SHORT},
    {TIFFTAG_ROWSPERSTRIP, 1, TIFF_LONG},
    {TIFFTAG_GROUP3OPTIONS, 1, TIFF_LONG},
    {TIFFTAG_SUBFILETYPE, 1, TIFF_LONG},
    {TIFFTAG_THRESHHOLDING, 1, TIFF_SHORT},
    {TIFFTAG_SAMPLEFORMAT, 1, TIFF_SHORT},
    {TIFFTAG_DOCUMENTNAME, 1, TIFF_ASCII},
    {TIFFTAG_IMAGEDESCRIPTION, 1, TIFF_ASCII},
    {TIFFTAG_MAKE, 1, TIFF_ASCII},
    {TIFFTAG_MODEL, 1, TIFF_ASCII},
    {TIFFTAG_ORIENTATION, 1, TIFF_SHORT},
    {TIFFTAG_MINSAMPLEVALUE, 1, TIFF_SHORT},
    {TIFFTAG_MAXSAMPLEVALUE, 1, TIFF_SHORT},
    {TIFFTAG_XRESOLUTION, 1, TIFF_RATIONAL},
    {TIFFTAG_YRESOLUTION, 1, TIFF_RATIONAL},
    {TIFFTAG_PAGENAME, 1, TIFF_ASCII},
    {TIFFTAG_XPOSITION, 1, TIFF_RATIONAL},
    {TIFFTAG_YPOSITION, 1, TIFF_RATIONAL},
    {TIFFTAG_GROUP4OPTIONS, 1, TIFF_LONG},
    {TIFFTAG_RESOLUTIONUNIT, 1, TIFF_SHORT},
    {TIFFTAG_PAGENUMBER, 2, TIFF_SHORT},
    {TIFFTAG_SOFTWARE, 1, TIFF_ASCII},
    {TIFFTAG_DATETIME, 1, TIFF_ASCII},
    {TIFFTAG_ARTIST, 1, TIFF_ASCII},
    {TIFFTAG_HOSTCOMPUTER, 1, TIFF_ASCII},
    {TIFFTAG_WHITEPOINT, wholearray, TIFF_RATIONAL},
    {TIFFTAG_PRIMARYCHROMATICITIES, wholearray, TIFF_RATIONAL},
    {TIFFTAG_HALFTONEHINTS, 2, TIFF_SHORT},
    {TIFFTAG_BADFAXLINES, 1, TIFF_LONG},
    {TIFFTAG_CLEANFAXDATA, 1, TIFF_SHORT},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_LONG},
    {TIFFTAG_INKSET, 1, TIFF_SHORT},
    {TIFFTAG_DOTRANGE, 2, TIFF_SHORT},
    {TIFFTAG_TARGETPRINTER, 1, TIFF_ASCII},
    {TIFFTAG_YCBCRCOEFFICIENTS, wholearray, TIFF_RATIONAL},
    {TIFFTAG_YCBCRSUBSAMPLING, 2, TIFF_SHORT},
    {TIFFTAG_YCBCRPOSITIONING, 1, TIFF_SHORT},
    {TIFFTAG_REFERENCEBLACKWHITE, wholearray, TIFF_RATIONAL},
    // Rights, colour profile and the metadata packets, byte for byte.
    {TIFFTAG_COPYRIGHT, 1, TIFF_ASCII},
    {TIFFTAG_ICCPROFILE, counted, TIFF_UNDEFINED},
    {TIFFTAG_XMLPACKET, counted, TIFF_BYTE},
    {TIFFTAG_RICHTIFFIPTC, counted, TIFF_UNDEFINED},
    {TIFFTAG_PHOTOSHOP, counted, TIFF_BYTE},
    // Georeferencing. GDAL_METADATA and GDAL_NODATA go apart (see carrygdal).
    {tag_modelpixelscale, counted, TIFF_DOUBLE},
    {tag_modeltiepoint, counted, TIFF_DOUBLE},
    {tag_modeltransformation, counted, TIFF_DOUBLE},
    {tag_geokeydirectory, counted, TIFF_SHORT},
    {tag_geodoubleparams, counted, TIFF_DOUBLE},
    {tag_geoasciiparams, 1, TIFF_ASCII},
    {tag_rpccoefficients, counted, TIFF_DOUBLE},
};
const size_t ntags = sizeof tags / sizeof tags[0];

namespace {

// Each form fetches in the width the library hands out and sets in the
// width its setter takes. Texts and arrays stay owned by the input handle;
// the setter copies them.
void carryshort(TIFF *in, TIFF *out, const tagrow &row, bool exact) {
    if (row.count == 2) {
        uint16_t first, second;
        if (TIFFGetField(in, row.tag, &first, &second) &&
            (exact || row.tag != TIFFTAG_YCBCRSUBSAMPLING || subsamplingok(first, second)))
            TIFFSetField(out, row.tag, int{first}, int{second});
    } else {
        uint16_t value;
        if (TIFFGetField(in, row.tag, &value) &&
            (exact || row.tag != TIFFTAG_SAMPLEFORMAT || value == SAMPLEFORMAT_UINT))
            TIFFSetField(out, row.tag, int{value});
    }
}

void carrylong(TIFF *in, TIFF *out, const tagrow &row) {
    uint32_t value;
    if (TIFFGetField(in, row.tag, &value))
        TIFFSetField(out, row.tag, value);
}

void carryrational(TIFF *in, TIFF *out, const tagrow &row) {
    if (row.count == wholearray) {
        float *values;
        if (TIFFGetField(in, row.tag, &values))
            TIFFSetField(out, row.tag, values);
    } else {
        float value;
        if (TIFFGetField(in, row.tag, &value))
            TIFFSetField(out, row.tag, double{value});
    }
}

void carryascii(TIFF *in, TIFF *out, const tagrow &row) {
    const char *text;
    if (TIFFGetField(in, row.tag, &text))
        TIFFSetField(out, row.tag, text);
}

// A count and a pointer to the values, whatever their type; the count is
// 32 bits wide for the fields the library defines so, 16 bits otherwise.
bool fetchcounted(TIFF *in, uint32_t tag, uint32_t &count, const void *&values) {
    const TIFFField *field = TIFFFieldWithTag(in, tag);
    if (!field || !TIFFFieldPassCount(field))
        return false;
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2)
        return TIFFGetField(in, tag, &count, &values) != 0;
    uint16_t narrow = 0;
    const bool got = TIFFGetField(in, tag, &narrow, &values) != 0;
    count = narrow;
    return got;
}

void carrycounted(TIFF *in, TIFF *out, const tagrow &row) {
    uint32_t count = 0;
    const void *values = nullptr;
    // The setter reads the count as 32 bits or as an int, the same width.
    if (fetchcounted(in, row.tag, count, values))
        TIFFSetField(out, row.tag, count, values);
}

const char *textof(TIFF *in, uint32_t tag) {
    const char *text = nullptr;
    return TIFFGetField(in, tag, &text) ? text : nullptr;
}

// The metadata GDAL keeps in fields of its own. Copied, a page keeps its
// bands, so both go as they are; expanded, the palette band is gone, and
// only the dataset's items still hold.
void carrygdal(TIFF *in, TIFF *out, carrymode mode) {
    const char *metadata = textof(in, tag_gdalmetadata);
    if (mode == carrymode::copied) {
        if (metadata)
            TIFFSetField(out, tag_gdalmetadata, metadata);
        if (const char *nodata = textof(in, tag_gdalnodata))
            TIFFSetField(out, tag_gdalnodata, nodata);
        return;
    }
    const std::string dataset = metadata ? datasetmetadata(metadata) : std::string();
    if (!dataset.empty())
        TIFFSetField(out, tag_gdalmetadata, dataset.c_str());
}

}  // namespace

bool subsamplingok(uint16_t horizontal, uint16_t vertical) {
    auto factor = [](uint16_t f) { return f == 1 || f == 2 || f == 4; };
    return factor(horizontal) && factor(vertical) && vertical <= horizontal &&
           horizontal * vertical <= 8;
}

uint64_t carriedbytes(TIFF *in) {
    uint64_t bytes = 0;
    for (const tagrow &row : tags) {
        bytes += 20;  // a directory entry; an array of up to 6 values beside it
        if (row.count == wholearray)
            bytes += 6 * 8;
        const char *text;
        uint32_t count = 0;
        const void *values = nullptr;
        if (row.type == TIFF_ASCII && TIFFGetField(in, row.tag, &text))
            bytes += std::strlen(text) + 1;
        else if (row.count == counted && fetchcounted(in, row.tag, count, values))
            bytes += uint64_t{count} * 8;
    }
    for (uint32_t tag : {tag_gdalmetadata, tag_gdalnodata})
        if (const char *text = textof(in, tag))
            bytes += 20 + std::strlen(text) + 1;
    return bytes;
}

void carrytags(TIFF *in, TIFF *out, carrymode mode) {
    const bool exact = mode == carrymode::copied;
    for (const tagrow &row : tags) {
        if (row.count == counted) {
            carrycounted(in, out, row);
            continue;
        }
        switch (row.type) {
        case TIFF_SHORT:
            carryshort(in, out, row, exact);
            break;
        case TIFF_LONG:
            carrylong(in, out, row);
            break;
        case TIFF_RATIONAL:
            carryrational(in, out, row);
            break;
        case TIFF_ASCII:
            carryascii(in, out, row);
            break;
        default:
            break;
        }
    }
    carrygdal(in, out, mode);
}

void renumberpage(TIFF *in, TIFF *out, uint32_t page, uint32_t pages) {
    uint16_t number, total;
    if (pages <= UINT16_MAX && TIFFGetField(in, TIFFTAG_PAGENUMBER, &number, &total))
        TIFFSetField(out, TIFFTAG_PAGENUMBER, int(page), int(pages));
}

}  // namespace quorbel
