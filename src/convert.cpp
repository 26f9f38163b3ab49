#include "convert.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "colormap.h"
#include "destination.h"
#include "expand.h"
#include "fieldinfo.h"
#include "images.h"
#include "levels.h"
#include "infile.h"
#include "messages.h"
#include "notdirectory.h"
#include "outfile.h"
#include "outputfields.h"
#include "pipeline.h"
#include "plan.h"
#include "progress.h"
#include "sizes.h"
#include "tiffhandle.h"
#include "timeline.h"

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
    return std::strcmp(inname, "-") != 0 && stat(inname, &in) == 0 && found == 0 &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Opens the input once: its fields are counted against the limit before
// the library loads them.
TIFF *openinput(infile &file, const char *pathname, const char *inname, const settings &opts,
               uint64_t &fieldbytes) {
    if (!file.openfile(pathname, opts.memorylimit))
        return nullptr;
    fieldbytes = file.fieldbytes();
    if (fieldbytes != nosize && fieldbytes > opts.memorylimit) {
        failwith(status_badinput, inname, msg_overlimit,
                 static_cast<unsigned long long>(ceildiv(fieldbytes, mib)),
                 static_cast<unsigned long long>(opts.memorylimit / mib));
        return nullptr;
    }
    if (fieldbytes == nosize)
        fieldbytes = 0;  // the library says what is wrong with the file
    return file.openhandle(inname, opts.memorylimit);
}

// Makes the whole output into `target`, ready to be put in place. What it
// holds is released when it returns, before the output takes its name.
// `inname` and `outname` name the files in messages; `pathname` and
// `rawname` are as given.
int produce(const char *pathname, const char *inname, const char *rawname, const char *outname,
            const settings &opts, outfile &target) {
    if (!notadirectory(pathname))
        return status_badinput;
    infile file;  // outlives the handle that reads through it
    uint64_t fieldbytes = 0;
    tiffhandle in(openinput(file, pathname, inname, opts, fieldbytes));
    if (!in)
        return status_badinput;
    colortables tables;
    uint16_t bitspersample;
    if (!checkinput(in.get(), inname, tables, bitspersample))
        return status_badinput;
    // Writing the input's own name would replace it while it is read.
    if (samefile(pathname, rawname))
        return failwith(status_badoutput, inname, msg_samefile);
    outputplan plan;
    const inputcosts costs{fieldbytes, file.readbuffer()};
    const int planned = makeplan(in.get(), inname, outname, opts, costs, plan);
    if (planned != status_ok)
        return planned;
    settlecolormap(plan.opts.colormapbits, bitspersample, tables.red, tables.green, tables.blue);
    const palette pal =
        makepalette(uint32_t{1} << bitspersample, tables.red, tables.green, tables.blue);
    // After the palette: reading the other directories frees the tables.
    overviewplan overviews;
    const int leveled = planoverviews(in.get(), inname, outname, plan, overviews);
    if (leveled != status_ok)
        return leveled;

    const openoptions options = makeoptions(opts.memorylimit, false);
    tiffhandle out(target.open(rawname, plan.bigtiff ? "w8" : "w", options.get()));
    if (!out)
        return status_badoutput;
    outputfields fields{&plan.opts, plan.width, plan.length, plan.rowsperstrip,
                        plan.jpegtables.data(), static_cast<uint32_t>(plan.jpegtables.size())};
    if (plan.tiled) {
        fields.tilewidth = plan.tilewidth;
        fields.tilelength = plan.striprows;
    }
    // The Cloud Optimized layout sets every image's fields at the end.
    if (!plan.opts.cog && !setoutputfields(in.get(), out.get(), fields))
        return failwith(status_badoutput, outname, msg_refused);
    file.startdecoding();
    const pipelineinput input{in.get(), &file, inname, &pal};
    const int status = writeimages(input, outname, plan, fields, overviews, out.get(), target);
    writetimeline();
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

int convert(const char *pathname, const char *outname, settings opts) {
    setwarnings(!opts.quiet);
    registerfields();
    installlibraryhandlers();
    // What messages call the input: standard input by that name.
    const char *inname = std::strcmp(pathname, "-") == 0 ? "standard input" : pathname;
    try {
        outfile target;  // outlives the handle that writes through it
        const int status = produce(pathname, inname, outname, outputlabel(outname), opts, target);
        if (status != status_ok)
            return status;
        return target.finish() ? status_ok : status_badoutput;
    } catch (const std::bad_alloc &) {
        return failwith(status_badinput, inname, msg_nomemory);
    }
}

}  // namespace quorbel
