#include "convert.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>

#include "colormap.h"
#include "expand.h"
#include "fieldinfo.h"
#include "inputrows.h"
#include "messages.h"
#include "outfile.h"
#include "plan.h"
#include "strips.h"
#include "tiffhandle.h"

namespace quorbel {

namespace {

struct colortables {
    uint16_t *red = nullptr;
    uint16_t *green = nullptr;
    uint16_t *blue = nullptr;
};

bool acceptedbits(uint16_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
}

// The index that blocks a sparse file never wrote stand for: GDAL's nodata
// value where the file declares one that is an index, else 0.
uint16_t fillindex(TIFF *in, uint16_t bitspersample) {
    const char *text = nullptr;
    if (!TIFFGetField(in, tag_gdalnodata, &text) || !text)
        return 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || !(v >= 0) || v >= double(uint32_t{1} << bitspersample) ||
        v != std::floor(v))
        return 0;
    return static_cast<uint16_t>(v);
}

// The tests an input must pass before any output is created. The tables
// belong to the input handle.
bool checkinput(TIFF *in, const char *name, colortables &tables, uint16_t &bitspersample) {
    uint16_t photometric;
    if (!TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric) ||
        photometric != PHOTOMETRIC_PALETTE)
        return report(name, msg_notpalette);
    if (!TIFFGetField(in, TIFFTAG_COLORMAP, &tables.red, &tables.green, &tables.blue))
        return report(name, msg_nocolormap);
    bitspersample = 0;
    TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bitspersample);
    if (!acceptedbits(bitspersample))
        return report(name, msg_not8bit);
    uint16_t samplesperpixel = 1;
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel);
    if (samplesperpixel != 1)
        return report(name, msg_notonesample);
    return true;
}

// Whether `outname` exists and is the very file `inname` names, through
// whatever links.
bool samefile(const char *inname, const char *outname) {
    struct stat in, out;
    return stat(inname, &in) == 0 && stat(outname, &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

template <typename index>
void expandrow(const palette &pal, const uint8_t *row, uint32_t width, outputstrips &strips,
               uint32_t i) {
    const index *indices = reinterpret_cast<const index *>(row);
    if (strips.planes() == 1)
        expandcontig(pal, indices, width, strips.row(0, i));
    else
        expandseparate(pal, indices, width, strips.row(0, i), strips.row(1, i),
                       strips.row(2, i));
}

// Reads every row once, expands it into the strip being filled and writes
// each strip when full.
int expandrows(inputrows &input, outputstrips &strips, TIFF *out, const palette &pal,
               uint32_t width, uint32_t length) {
    const uint32_t band = strips.rowsperstrip();
    const bool wide = input.indexbytes() == 2;
    for (uint32_t first = 0; first < length; first += band) {
        const uint32_t rows = length - first < band ? length - first : band;
        for (uint32_t i = 0; i < rows; i++) {
            const uint8_t *indices = input.read(first + i);
            if (!indices)
                return status_badinput;
            if (wide)
                expandrow<uint16_t>(pal, indices, width, strips, i);
            else
                expandrow<uint8_t>(pal, indices, width, strips, i);
        }
        if (!strips.write(out, first, rows))
            return status_badoutput;
    }
    return status_ok;
}

}  // namespace

int convert(const char *inname, const char *outname, settings opts) {
    // Without memory-mapping ("m"), resident memory stays at the buffers
    // whatever the input's size; the mapped pages of a read file would count.
    registerfields();
    const openoptions options = makeoptions(opts.memorylimit, false);
    tiffhandle in(TIFFOpenExt(inname, "rm", options.get()));
    if (!in)
        return status_badinput;
    colortables tables;
    uint16_t bitspersample;
    if (!checkinput(in.get(), inname, tables, bitspersample))
        return status_badinput;
    // Writing the input's own name would replace it while it is read.
    if (samefile(inname, outname))
        return failwith(status_badoutput, inname, msg_samefile);
    outputplan plan;
    const int planned = makeplan(in.get(), inname, outname, opts, plan);
    if (planned != status_ok)
        return planned;

    inputrows input;
    outputstrips strips;
    if (!input.open(in.get(), inname, plan.width, plan.length, bitspersample,
                    fillindex(in.get(), bitspersample)) ||
        !strips.open(plan.width, plan.length, plan.rowsperstrip, plan.planes))
        return failwith(status_badinput, inname, msg_memory);
    settlecolormap(plan.opts.colormapbits, bitspersample, tables.red, tables.green, tables.blue);
    const palette pal =
        makepalette(uint32_t{1} << bitspersample, tables.red, tables.green, tables.blue);
    // The first row is read before the strips are allocated, so that a
    // small file that claims a huge width fails on its data, not on memory.
    if (plan.length > 0 && !input.read(0))
        return status_badinput;
    if (!strips.allocate())
        return failwith(status_badinput, inname, msg_memory);

    outfile file;  // outlives the handle that writes through it
    tiffhandle out(file.open(outname, plan.bigtiff ? "w8" : "w", options.get()));
    if (!out)
        return status_badoutput;
    if (!applyplan(in.get(), out.get(), outname, plan))
        return status_badoutput;
    const int status = expandrows(input, strips, out.get(), pal, plan.width, plan.length);
    if (status == status_badoutput)
        file.explain();
    if (status != status_ok)
        return status;
    // TIFFClose reports nothing, so the flush is where a late write fails;
    // then what is still buffered must reach the file, under its name.
    if (!TIFFFlush(out.get())) {
        file.explain();
        return status_badoutput;
    }
    out.reset();
    return file.finish() ? status_ok : status_badoutput;
}

}  // namespace quorbel
