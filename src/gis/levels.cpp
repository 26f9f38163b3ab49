#include "levels.h"

#include <algorithm>

#include "messages.h"
#include "sizes.h"

namespace quorbel {

namespace {

// GDAL writes the overviews of a palette image as grey images of the
// same indices.
bool inputoverview(TIFF *in, const outputplan &main) {
    uint32_t type = 0;
    uint16_t photometric = 0, bits = 0, samples = 1;
    TIFFGetField(in, TIFFTAG_SUBFILETYPE, &type);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    return (type & FILETYPE_REDUCEDIMAGE) && !(type & FILETYPE_MASK) &&
           (photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_MINISBLACK) &&
           bits == main.input.bits && samples == 1;
}

// The input's overviews largest first, whatever order its directories
// hold them in; one that is not smaller than the one before it in both
// dimensions, the first than the image itself, adds nothing a reader
// could use, and is left out with a warning.
void ordersizes(const char *inname, const outputplan &main, std::vector<outputimage> &levels) {
    std::stable_sort(levels.begin(), levels.end(), [](const outputimage &a, const outputimage &b) {
        return a.plan.width != b.plan.width ? a.plan.width > b.plan.width
                                            : a.plan.length > b.plan.length;
    });
    std::vector<outputimage> kept;
    for (outputimage &level : levels) {
        const outputplan &before = kept.empty() ? main : kept.back().plan;
        if (level.plan.width >= before.width || level.plan.length >= before.length) {
            warnf(msg_overviewsize, inname, static_cast<unsigned>(level.directory) + 1);
            continue;
        }
        kept.push_back(std::move(level));
    }
    levels = std::move(kept);
}

int inputoverviews(TIFF *in, const infile &file, const char *inname, const char *outname,
                   const outputplan &main, tdir_t page, overviewplan &o) {
    const tdir_t end = file.pageend(page);
    for (tdir_t d = page + 1; d < end; d++) {
        // Every directory before the page's end was read once already.
        if (!file.revisit(in, d))
            return failwith(status_badinput, inname, msg_unreadable);
        if (!inputoverview(in, main))
            continue;
        outputimage image;
        image.directory = static_cast<int>(d);
        const int planned = makeplan(in, inname, outname, main.opts, main.inputfile, image.plan);
        if (planned != status_ok)
            return planned;
        o.levels.push_back(image);
    }
    ordersizes(inname, main, o.levels);
    return status_ok;
}

}  // namespace

int planoverviews(TIFF *in, const infile &file, const char *inname, const char *outname,
                  const outputplan &main, tdir_t page, overviewplan &o) {
    o = overviewplan{};
    if (!main.tiled)
        return status_ok;
    o.method = main.opts.overviews;
    if (o.method == overviews_input) {
        const int found = inputoverviews(in, file, inname, outname, main, page, o);
        if (!file.revisit(in, page))
            return failwith(status_badinput, inname, msg_unreadable);
        if (found != status_ok)
            return found;
        if (!o.levels.empty() || !main.opts.cog)
            return status_ok;
        o.method = overviews_nearest;
    }
    o.built = overviewlevels(main.width, main.length, main.tilewidth, main.blockrows);
    for (size_t i = 0; i < o.built.size(); i++) {
        outputimage image;
        image.built = i;
        const int planned =
            makelevelplan(in, inname, main, o.built[i].width, o.built[i].length, image.plan);
        if (planned != status_ok)
            return planned;
        o.levels.push_back(image);
    }
    return status_ok;
}

}  // namespace quorbel
