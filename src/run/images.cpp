#include "images.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "cog.h"
#include "mask.h"
#include "maskfields.h"
#include "messages.h"
#include "progress.h"
#include "sizes.h"

namespace quorbel {

namespace {

// Hands every band's indices of the main image to the builder.
class feeder : public bandobserver {
public:
    feeder(overviewbuilder &builder, const char *outname) : builder_(builder), name_(outname) {}
    bool seen(const outputplan &plan, const band &b) override {
        return builder_.feed(b.indices.data(), plan.rowsof(b.number),
                             b.mask.empty() ? nullptr : b.mask.data()) ||
               reporterror(name_, msg_temporary, errno);
    }

private:
    overviewbuilder &builder_;
    const char *name_;
};

outputfields levelfields(const outputfields &main, const outputimage &level) {
    outputfields f = main;
    f.width = level.plan.width;
    f.length = level.plan.length;
    f.subfiletype = FILETYPE_REDUCEDIMAGE;
    f.carry = level.plan.carryfields;
    return f;
}

// The pixels of the main image and of every overview level.
uint64_t outputpixels(const outputplan &main, const overviewplan &overviews) {
    uint64_t pixels = mul(main.width, main.length);
    for (const outputimage &level : overviews.levels)
        pixels = add(pixels, mul(level.plan.width, level.plan.length));
    return pixels;
}

int runimage(const pipelineinput &input, const char *outname, const outputplan &plan, TIFF *out,
             outfile &file, progress &shown) {
    shown.nextimage(plan.width);
    return runpipeline(input, outname, plan, out, file, shown);
}

// A level's input: its rows of indices from the builder or the input's
// directory, and its mask bits from the builder, the input's mask of its
// size, or made from the main image's; `masks` keeps its mask image.
pipelineinput levelinput(const pipelineinput &input, const overviewbuilder &builder,
                         const outputimage &level, int maskspill, bandobserver *masks) {
    pipelineinput li = input;
    li.indices = nullptr;
    li.sink = nullptr;
    li.maskspill = maskspill;
    li.masks = masks;
    if (level.directory < 0) {
        li.spill = builder.file(level.built);
        li.maskspill = builder.maskfile(level.built);
    }
    return li;
}

// The mask bits of an input overview, in `spill`: its own mask's, or made
// from the main image's; none for a built level, whose bits the builder
// made. Leaves the input on the overview's directory.
int levelmaskbits(const pipelineinput &input, const char *outname, const outputplan &main,
                  const outputimage &level, uniquefd &spill) {
    const outputplan &p = level.plan;
    if (level.directory < 0 || !p.maskbits)
        return status_ok;
    if (p.masknearest)
        return nearestmask(input.maskspill, main, p, input.name, outname, spill);
    return spillmask(input.in, *input.file, input.name, outname,
                     static_cast<tdir_t>(level.directory), p, spill);
}

}  // namespace

int writeimages(const pipelineinput &input, const char *outname, const outputplan &main,
                const outputfields &fields, const overviewplan &overviews, TIFF *out,
                outfile &file) {
    // One line over every level; cleared before any message.
    progress shown(outputpixels(main, overviews), main.width, main.opts.quiet);
    overviewbuilder builder;
    feeder feed(builder, outname);
    const bool cog = main.opts.cog;
    pipelineinput maininput = input;
    // The Cloud Optimized layout is assembled after the last image.
    maininput.last = input.last && overviews.levels.empty() && !cog;
    if (!overviews.built.empty()) {
        const buildertransparency clear{main.maskbits, main.nodata, main.nodataindex};
        if (!builder.open(overviews.method, overviews.built, main.width, main.length,
                          main.input.indexbytes, clear))
            return reporterror(outname, msg_temporary, errno), status_badoutput;
        maininput.indices = &feed;
    }
    // Every image's spooled blocks share one file.
    spoolfile spooled;
    if ((cog || main.maskimage) && !spooled.open(outname))
        return status_badoutput;
    std::vector<std::unique_ptr<blockspool>> spools;
    auto spoolfor = [&](pipelineinput &li) {
        spools.push_back(std::make_unique<blockspool>(spooled));
        li.sink = spools.back().get();
    };
    if (cog)
        spoolfor(maininput);
    // The mask image's blocks wait in the spool until the main image's
    // directory is done: its directory comes right after.
    blockspool maskspool(spooled, true);
    if (main.maskimage)
        maininput.masks = &maskspool;
    // Without --cog, an image's mask image comes right after it.
    auto writemask = [&](const outputfields &image, const blockspool &spool) {
        return TIFFWriteDirectory(out) && setoutputfields(input.in, out, maskfields(image)) &&
               writespool(out, spool);
    };
    int status = runimage(maininput, outname, main, out, file, shown);
    if (status != status_ok)
        return status;
    if (main.maskimage && !cog && !writemask(fields, maskspool))
        return failwith(status_badoutput, outname, msg_refused);
    if (!overviews.built.empty() && !builder.finish())
        return reporterror(outname, msg_temporary, errno), status_badoutput;
    // Each level's mask image waits in the spool as the main image's does.
    std::vector<std::unique_ptr<blockspool>> maskspools;
    for (const outputimage &level : overviews.levels) {
        if (level.directory >= 0 &&
            !input.file->revisit(input.in, static_cast<tdir_t>(level.directory)))
            return failwith(status_badinput, input.name, msg_unreadable);
        uniquefd levelmask;
        status = levelmaskbits(input, outname, main, level, levelmask);
        if (status != status_ok)
            return status;
        maskspools.push_back(level.plan.maskimage ? std::make_unique<blockspool>(spooled, true)
                                                  : nullptr);
        pipelineinput li =
            levelinput(input, builder, level, levelmask.get(), maskspools.back().get());
        li.last = input.last && &level == &overviews.levels.back() && !cog;
        const outputfields lf = levelfields(fields, level);
        if (cog) {
            spoolfor(li);
        } else if (!TIFFWriteDirectory(out) || !setoutputfields(input.in, out, lf)) {
            return failwith(status_badoutput, outname, msg_refused);
        }
        status = runimage(li, outname, level.plan, out, file, shown);
        if (status != status_ok)
            return status;
        if (maskspools.back() && !cog && !writemask(lf, *maskspools.back()))
            return failwith(status_badoutput, outname, msg_refused);
    }
    if (!cog)
        return status_ok;
    // Directories as GDAL's COG driver writes them: the main image, its
    // mask, the levels largest first, then the levels' masks in the same
    // order.
    std::vector<cogimage> images;
    images.push_back({fields, 0, spools[0].get()});
    if (main.maskimage) {
        images[0].mask = 1;
        images.push_back({maskfields(fields), -1, &maskspool});
    }
    const size_t firstlevel = images.size();
    for (size_t i = 0; i < overviews.levels.size(); i++)
        images.push_back({levelfields(fields, overviews.levels[i]),
                          overviews.levels[i].directory, spools[i + 1].get()});
    for (size_t i = 0; i < overviews.levels.size(); i++) {
        if (!maskspools[i])
            continue;
        images[firstlevel + i].mask = static_cast<int>(images.size());
        images.push_back(
            {maskfields(levelfields(fields, overviews.levels[i])), -1, maskspools[i].get()});
    }
    return assemblecog(input.in, *input.file, out, file, outname, images) ? status_ok
                                                                          : status_badoutput;
}

}  // namespace quorbel
