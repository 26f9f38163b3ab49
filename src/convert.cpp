#include "convert.h"

#include <sys/stat.h>
#include <unistd.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "colormap.h"
#include "destination.h"
#include "expand.h"
#include "fieldinfo.h"
#include "infile.h"
#include "messages.h"
#include "outfile.h"
#include "pipeline.h"
#include "plan.h"
#include "progress.h"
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

// Whether `outname` (standard output for "-") exists and is the very file
// `inname` names, through whatever links.
bool samefile(const char *inname, const char *outname) {
    struct stat in, out;
    const int found =
        isstandardoutput(outname) ? fstat(STDOUT_FILENO, &out) : stat(outname, &out);
    return stat(inname, &in) == 0 && found == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

// Makes the whole output into `target`, ready to be put in place. What it
// holds is released when it returns, before the output takes its name.
// `outname` names the output in messages; `rawname` is as given.
int produce(const char *inname, const char *outname, const char *rawname, settings opts,
            outfile &target) {
    registerfields();
    installlibraryhandlers();
    const openoptions options = makeoptions(opts.memorylimit, false);
    infile file;  // outlives the handle that reads through it
    tiffhandle in(file.open(inname, options.get()));
    if (!in)
        return status_badinput;
    colortables tables;
    uint16_t bitspersample;
    if (!checkinput(in.get(), inname, tables, bitspersample))
        return status_badinput;
    // Writing the input's own name would replace it while it is read.
    if (samefile(inname, rawname))
        return failwith(status_badoutput, inname, msg_samefile);
    outputplan plan;
    const int planned = makeplan(in.get(), inname, outname, opts, plan);
    if (planned != status_ok)
        return planned;
    settlecolormap(plan.opts.colormapbits, bitspersample, tables.red, tables.green, tables.blue);
    const palette pal =
        makepalette(uint32_t{1} << bitspersample, tables.red, tables.green, tables.blue);

    tiffhandle out(target.open(rawname, plan.bigtiff ? "w8" : "w", options.get()));
    if (!out)
        return status_badoutput;
    if (!applyplan(in.get(), out.get(), outname, plan) ||
        (!plan.jpegtables.empty() &&
         !TIFFSetField(out.get(), TIFFTAG_JPEGTABLES, static_cast<uint32_t>(plan.jpegtables.size()),
                       plan.jpegtables.data())))
        return failwith(status_badoutput, outname, msg_refused);
    const pipelineinput input{inname, options.get(), bitspersample,
                              fillindex(in.get(), bitspersample), &pal};
    int status;
    {
        progress shown(plan.length, opts.quiet);  // cleared before any message
        status = runpipeline(input, outname, plan, out.get(), target, shown);
    }
    if (status == status_badoutput)
        target.explain();
    if (status != status_ok)
        return status;
    // TIFFClose reports nothing, so the flush is where a late write fails;
    // then what is still buffered must reach the file, under its name.
    if (!TIFFFlush(out.get())) {
        target.explain();
        return status_badoutput;
    }
    return status_ok;
}

}  // namespace

int convert(const char *inname, const char *outname, settings opts) {
    try {
        outfile target;  // outlives the handle that writes through it
        const int status = produce(inname, outputlabel(outname), outname, opts, target);
        if (status != status_ok)
            return status;
        return target.finish() ? status_ok : status_badoutput;
    } catch (const std::bad_alloc &) {
        return failwith(status_badinput, inname, msg_nomemory);
    }
}

}  // namespace quorbel
