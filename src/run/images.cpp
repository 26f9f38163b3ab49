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

// What writing one page's images shares: the progress line over every
// level, the overview builder the main image feeds, and the spools, which
// share one file.
struct imagerun {
    imagerun(const pipelineinput &in, const char *name, const outputplan &plan,
             const outputfields &f, const overviewplan &o, TIFF *tif, outfile &target)
        : input(in), outname(name), main(plan), fields(f), overviews(o), out(tif), file(target),
          shown(outputpixels(plan, o), plan.width, plan.opts.quiet) {}

    const pipelineinput &input;
    const char *outname;
    const outputplan &main;
    const outputfields &fields;
    const overviewplan &overviews;
    TIFF *out;
    outfile &file;
    progress shown;  // cleared before any message
    overviewbuilder builder;
    spoolfile spooled;
    std::vector<std::unique_ptr<blockspool>> spools;  // --cog: each image's blocks
    // The main image's mask image's blocks wait in the spool until its
    // directory is done: its directory comes right after; each level's
    // mask image waits in the spool as the main image's does.
    std::unique_ptr<blockspool> maskspool;
    std::vector<std::unique_ptr<blockspool>> maskspools;

    bool cog() const { return main.opts.cog; }

    // --cog: the image's blocks go to a spool of their own.
    void spoolinto(pipelineinput &li) {
        spools.push_back(std::make_unique<blockspool>(spooled));
        li.sink = spools.back().get();
    }

    // Without --cog, an image's mask image comes right after it.
    bool writemask(const outputfields &image, const blockspool &spool) {
        return TIFFWriteDirectory(out) && setoutputfields(input.in, out, maskfields(image)) &&
               writespool(out, spool);
    }
};

// The main image, feeding the builder when overviews are built, and its
// mask image.
int writemain(imagerun &r) {
    feeder feed(r.builder, r.outname);
    pipelineinput maininput = r.input;
    // The Cloud Optimized layout is assembled after the last image.
    maininput.last = r.input.last && r.overviews.levels.empty() && !r.cog();
    const outputplan &main = r.main;
    if (!r.overviews.built.empty()) {
        const buildertransparency clear{main.maskbits, main.nodata, main.nodataindex};
        if (!r.builder.open(r.overviews.method, r.overviews.built, main.width, main.length,
                            main.input.indexbytes, clear, main.threads))
            return reporterror(r.outname, msg_temporary, errno), status_badoutput;
        maininput.indices = &feed;
    }
    if ((r.cog() || main.maskimage) && !r.spooled.open(r.outname))
        return status_badoutput;
    if (r.cog())
        r.spoolinto(maininput);
    r.maskspool = std::make_unique<blockspool>(r.spooled, true);
    if (main.maskimage)
        maininput.masks = r.maskspool.get();
    const int status = runimage(maininput, r.outname, main, r.out, r.file, r.shown);
    if (status != status_ok)
        return status;
    if (main.maskimage && !r.cog() && !r.writemask(r.fields, *r.maskspool))
        return failwith(status_badoutput, r.outname, msg_refused);
    if (!r.overviews.built.empty() && !r.builder.finish())
        return reporterror(r.outname, msg_temporary, errno), status_badoutput;
    return status_ok;
}

// One overview level, and its mask image.
int writelevel(imagerun &r, const outputimage &level) {
    const pipelineinput &input = r.input;
    if (level.directory >= 0 &&
        !input.file->revisit(input.in, static_cast<tdir_t>(level.directory)))
        return failwith(status_badinput, input.name, msg_unreadable);
    uniquefd levelmask;
    int status = levelmaskbits(input, r.outname, r.main, level, levelmask);
    if (status != status_ok)
        return status;
    r.maskspools.push_back(level.plan.maskimage ? std::make_unique<blockspool>(r.spooled, true)
                                                : nullptr);
    pipelineinput li =
        levelinput(input, r.builder, level, levelmask.get(), r.maskspools.back().get());
    li.last = input.last && &level == &r.overviews.levels.back() && !r.cog();
    const outputfields lf = levelfields(r.fields, level);
    if (r.cog()) {
        r.spoolinto(li);
    } else if (!TIFFWriteDirectory(r.out) || !setoutputfields(input.in, r.out, lf)) {
        return failwith(status_badoutput, r.outname, msg_refused);
    }
    status = runimage(li, r.outname, level.plan, r.out, r.file, r.shown);
    if (status != status_ok)
        return status;
    if (r.maskspools.back() && !r.cog() && !r.writemask(lf, *r.maskspools.back()))
        return failwith(status_badoutput, r.outname, msg_refused);
    return status_ok;
}

// Directories as GDAL's COG driver writes them: the main image, its mask,
// the levels largest first, then the levels' masks in the same order.
std::vector<cogimage> cogimages(const imagerun &r) {
    const std::vector<outputimage> &levels = r.overviews.levels;
    std::vector<cogimage> images;
    images.push_back({r.fields, 0, r.spools[0].get()});
    if (r.main.maskimage) {
        images[0].mask = 1;
        images.push_back({maskfields(r.fields), -1, r.maskspool.get()});
    }
    const size_t firstlevel = images.size();
    for (size_t i = 0; i < levels.size(); i++)
        images.push_back(
            {levelfields(r.fields, levels[i]), levels[i].directory, r.spools[i + 1].get()});
    for (size_t i = 0; i < levels.size(); i++) {
        if (!r.maskspools[i])
            continue;
        images[firstlevel + i].mask = static_cast<int>(images.size());
        images.push_back({maskfields(levelfields(r.fields, levels[i])), -1, r.maskspools[i].get()});
    }
    return images;
}

}  // namespace

int writeimages(const pipelineinput &input, const char *outname, const outputplan &main,
                const outputfields &fields, const overviewplan &overviews, TIFF *out,
                outfile &file) {
    imagerun r(input, outname, main, fields, overviews, out, file);
    int status = writemain(r);
    for (size_t i = 0; status == status_ok && i < overviews.levels.size(); i++)
        status = writelevel(r, overviews.levels[i]);
    if (status != status_ok || !r.cog())
        return status;
    return assemblecog(input.in, *input.file, out, file, outname, cogimages(r)) ? status_ok
                                                                                : status_badoutput;
}

}  // namespace quorbel
