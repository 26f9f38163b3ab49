#include "pages.h"

#include <algorithm>

#include "carrytags.h"
#include "colormap.h"
#include "expand.h"
#include "messages.h"
#include "outputfields.h"
#include "outputformat.h"
#include "images.h"
#include "mask.h"
#include "heldmemory.h"
#include "memory.h"
#include "pipeline.h"
#include "sizes.h"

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

bool ispalette(TIFF *in) {
    uint16_t photometric;
    return TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric) &&
           photometric == PHOTOMETRIC_PALETTE;
}

// The tests a palette page must pass before any output is created. The
// tables belong to the input handle's current directory.
bool checkinput(TIFF *in, const char *name, colortables &tables, uint16_t &bitspersample) {
    if (!ispalette(in))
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

// Messages name the first page by the input's name alone, as for a run
// of one page, and the others by their place, counted from 1.
std::string pagename(const char *inname, size_t index) {
    std::string name = inname;
    if (index > 0)
        name += ", page " + std::to_string(index + 1);
    return name;
}

// Makes the page's directory the input's current one. Each was read once
// while the pages were found, and its messages printed then.
bool gotopage(const pagerun &run, const page &p) {
    return run.file->revisit(run.in, p.directory) || report(p.name.c_str(), msg_unreadable);
}

// The current directory as a page: its fields' size within the limit,
// and, for a palette page, one the tool can expand.
int takepage(const pagerun &run, tdir_t directory, uint64_t fieldbytes, std::vector<page> &pages) {
    page p;
    p.directory = directory;
    p.name = pagename(run.inname, pages.size());
    p.fieldbytes = fieldbytes == nosize ? 0 : fieldbytes;  // the library said what is wrong
    const int fit = checkfields(*run.file, p.name.c_str(), p.fieldbytes, run.opts->memorylimit);
    if (fit != status_ok)
        return fit;
    // Without -a the one page must be a palette image.
    p.expand = !run.opts->allpages || ispalette(run.in);
    colortables tables;
    uint16_t bits;
    if (p.expand && !checkinput(run.in, p.name.c_str(), tables, bits))
        return status_badinput;
    pages.push_back(std::move(p));
    return status_ok;
}

// A new directory of the output still holds the last page's row size,
// which the JPEG codec works out again as its fields are set; with the
// page's size set first, it finds a real one rather than complaining of
// a row of 0 bytes.
bool sizepage(TIFF *in, TIFF *out) {
    uint32_t width = 0, length = 0;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
    return TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width) &&
           TIFFSetField(out, TIFFTAG_IMAGELENGTH, length);
}

// A page's place among the pages: n from 0, of total. Only with -a:
// without it, the one page carries the input's PageNumber as it is.
struct place {
    uint32_t n, total;
    bool renumber;
};

// Fits the page's images, one after the other, within the limit beside
// what the run holds all through: the refusal names the most any of them
// needs, a limit at which every one goes through. The limit is at most
// 2^60 bytes, so every buffer within it fits the library's sizes too.
int fitpage(const pagerun &run, page &p) {
    const uint64_t limit = run.opts->memorylimit;
    const uint64_t held = heldbytes(p.plan, p.overviews, run.file->heldbytes());
    p.plan.heldthreaded = threadedheldbytes(p.plan, p.overviews);
    uint64_t needed = fitmemory(run.in, held, p.plan);
    for (outputimage &level : p.overviews.levels) {
        // Its decoder's memory is that of the directory it is read from.
        if (level.directory >= 0 &&
            !run.file->revisit(run.in, static_cast<tdir_t>(level.directory)))
            return failwith(status_badinput, p.name.c_str(), msg_unreadable);
        needed = std::max(needed, fitmemory(run.in, held, level.plan));
    }
    if (!gotopage(run, p))
        return status_badinput;
    p.needed = needed;
    return needed > limit ? overlimit(p.name.c_str(), run.file->limitfor(needed), limit)
                          : status_ok;
}

// An expanded page's plan, and its overviews' with tiled output; fitted
// within the limit once the output's format is known (planpages).
int planexpanded(const pagerun &run, page &p) {
    const char *name = p.name.c_str();
    const inputcosts costs{p.fieldbytes, run.file->readbuffer()};
    const int planned = makeplan(run.in, name, run.outname, *run.opts, costs, p.plan);
    if (planned != status_ok)
        return planned;
    const int leveled =
        planoverviews(run.in, *run.file, name, run.outname, p.plan, p.directory, p.overviews);
    if (leveled != status_ok)
        return leveled;
    // After the overviews' plans: each level takes the page's image's
    // transparency in its own size.
    const int masked = planmask(run.in, *run.file, name, p.directory, p.plan);
    if (masked != status_ok)
        return masked;
    for (outputimage &level : p.overviews.levels) {
        const int levelmasked = planlevelmask(run.in, *run.file, name, p.directory, p.plan,
                                              level.directory, level.plan);
        if (levelmasked != status_ok)
            return levelmasked;
    }
    return status_ok;
}

// The most bytes the page can take in the output: its image with its
// mask and every overview level, each at its own padded size, or its
// copied blocks.
uint64_t worstpage(const page &p) {
    if (!p.expand)
        return p.copy.worstbytes;
    uint64_t bytes = worstoutput(p.plan);
    for (const outputimage &level : p.overviews.levels)
        bytes = add(bytes, worstoutput(level.plan));
    return bytes;
}

// The colormap's depth: a run of one file warns of every page of 8-bit
// values, bare; one of many warns once a file, naming it (and the page
// where not the first), which `warned` keeps.
void settlepagecolormap(const pagerun &run, page &p, const colortables &tables, uint16_t bits,
                        bool &warned) {
    int &colormapbits = p.plan.opts.colormapbits;
    const bool inspected = colormapbits == -1;
    colormapwarning how;
    if (run.many) {
        how.name = p.name.c_str();
        how.off = warned;
    }
    settlecolormap(colormapbits, bits, tables.red, tables.green, tables.blue, how);
    warned = warned || (inspected && colormapbits == 8);
}

int writeexpanded(const pagerun &run, page &p, place at, TIFF *out, outfile &target, bool &warned) {
    colortables tables;
    uint16_t bits;
    if (!checkinput(run.in, p.name.c_str(), tables, bits))
        return status_badinput;
    outputplan &plan = p.plan;
    settlepagecolormap(run, p, tables, bits, warned);
    palette pal = makepalette(uint32_t{1} << bits, tables.red, tables.green, tables.blue);
    if (plan.opts.alpha)
        addalpha(pal, plan.nodata, plan.nodataindex);
    outputfields fields{&plan.opts,
                        plan.width,
                        plan.length,
                        plan.rowsperstrip,
                        plan.jpegtables.data(),
                        static_cast<uint32_t>(plan.jpegtables.size())};
    if (plan.tiled) {
        fields.tilewidth = plan.tilewidth;
        fields.tilelength = plan.blockrows;
    }
    // The Cloud Optimized layout sets every image's fields at the end.
    if (!plan.opts.cog && !setoutputfields(run.in, out, fields))
        return failwith(status_badoutput, run.outname, msg_refused);
    if (at.renumber)
        renumberpage(run.in, out, at.n, at.total);
    run.file->startdecoding();
    uniquefd mask;
    const int spilled =
        spillmask(run.in, *run.file, p.name.c_str(), run.outname, p.directory, plan, mask);
    if (spilled != status_ok)
        return spilled;
    pipelineinput input{run.in, run.file, p.name.c_str(), &pal};
    input.maskspill = mask.get();
    // In a run of many files (a share of its threads), other files follow.
    input.last = at.n + 1 == at.total && run.opts->threadshare == 0;
    return writeimages(input, run.outname, plan, fields, p.overviews, out, target);
}

int writecopied(const pagerun &run, const page &p, place at, TIFF *out) {
    if (!setcopyfields(run.in, out))
        return failwith(status_badoutput, run.outname, msg_refused);
    if (at.renumber)
        renumberpage(run.in, out, at.n, at.total);
    run.file->startdecoding();
    return copyblocks(run.in, *run.file, p.name.c_str(), out, p.copy);
}

// Without -a, the pages from directory `next` on, which the run leaves
// out, are named in a warning rather than dropped in silence.
void warnleftout(const pagerun &run, tdir_t next) {
    const unsigned long long left = add(1, run.file->pagesafter(next));
    warnf(run.opts->cog ? msg_leftoutcog : msg_leftout, run.inname, left);
}

}  // namespace

int findpages(const pagerun &run, uint64_t firstfieldbytes, std::vector<page> &pages) {
    pages.clear();
    infile &file = *run.file;
    const bool all = run.opts->allpages;
    // The chain is read once, here: with -a all of it; without, the first
    // page and the directories that belong to it (its overviews and mask),
    // up to the next page's.
    for (tdir_t d = 0;; d++) {
        if (all ? !file.belongs(d) : d == 0) {
            const uint64_t fieldbytes = d == 0 ? firstfieldbytes : file.fieldbytesof(d);
            const int taken = takepage(run, d, fieldbytes, pages);
            if (taken != status_ok)
                return taken;
        }
        if (TIFFLastDirectory(run.in))
            break;
        if (!file.readnext(run.in)) {
            if (all)
                return failwith(status_badinput, run.inname, msg_nextpage, unsigned{d} + 2);
            break;
        }
        if (!all && !file.belongs(d + 1)) {
            warnleftout(run, d + 1);
            break;
        }
    }
    if (pages.empty())
        return failwith(status_badinput, run.inname, msg_nopages);
    for (const page &p : pages)
        if (p.expand)
            return status_ok;
    return failwith(status_badinput, run.inname, msg_notpalette);
}

uint64_t worstpages(const std::vector<page> &pages) {
    uint64_t worst = 0;
    for (const page &p : pages)
        worst = add(worst, worstpage(p));
    return worst;
}

void pagesneeds(const std::vector<page> &pages, unsigned &threads, uint64_t &memory) {
    threads = 1;
    memory = 0;
    for (const page &p : pages) {
        memory = std::max(memory, p.expand ? p.needed : p.copy.memory);
        if (!p.expand)
            continue;
        threads = std::max(threads, p.plan.threads);
        for (const outputimage &level : p.overviews.levels)
            threads = std::max(threads, level.plan.threads);
    }
}

int planpages(const pagerun &run, std::vector<page> &pages, bool &bigtiff) {
    for (page &p : pages) {
        if (!gotopage(run, p))
            return status_badinput;
        const char *name = p.name.c_str();
        const int planned = p.expand ? planexpanded(run, p)
                                     : plancopy(run.in, name, p.fieldbytes, *run.file,
                                                run.opts->memorylimit, p.copy);
        if (planned != status_ok)
            return planned;
    }
    // The one decision of the output's format, from the whole file's worst
    // case; every image's strips are encoded as the output they go into.
    bigtiff = needsbigtiff(worstpages(pages));
    // Then each page within the limit, BigTIFF's tables taking more as
    // they are written.
    for (page &p : pages) {
        p.plan.bigtiff = bigtiff;
        for (outputimage &level : p.overviews.levels)
            level.plan.bigtiff = bigtiff;
        if (!p.expand)
            continue;
        if (!gotopage(run, p))
            return status_badinput;
        const int fitted = fitpage(run, p);
        if (fitted != status_ok)
            return fitted;
    }
    return status_ok;
}

int writepages(const pagerun &run, std::vector<page> &pages, TIFF *out, outfile &target) {
    const uint32_t total = static_cast<uint32_t>(pages.size());
    bool warned = false;  // of an 8-bit colormap
    for (uint32_t n = 0; n < total; n++) {
        page &p = pages[n];
        // The last directory is written when the output is flushed.
        if (n > 0 && !TIFFWriteDirectory(out))
            return status_badoutput;
        if (!gotopage(run, p))
            return status_badinput;
        if (n > 0 && !sizepage(run.in, out))
            return failwith(status_badoutput, run.outname, msg_refused);
        const place at{n, total, run.opts->allpages};
        const int written = p.expand ? writeexpanded(run, p, at, out, target, warned)
                                     : writecopied(run, p, at, out);
        if (written != status_ok)
            return written;
    }
    return status_ok;
}

}  // namespace quorbel
