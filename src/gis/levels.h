// The output's overviews with tiled output: the input's reduced-resolution
// images (NewSubfileType bit 0, in the main chain of directories, palette
// images of the main image's depth), or, with -O or when --cog finds none,
// levels built from the full-resolution indices.
#ifndef QUORBEL_LEVELS_H
#define QUORBEL_LEVELS_H

#include <tiffio.h>

#include <vector>

#include "infile.h"
#include "overviews.h"
#include "plan.h"

namespace quorbel {

struct outputimage {
    outputplan plan;
    int directory = -1;  // the input's directory it is read from; -1: built
    size_t built = 0;    // built: the builder's level
};

struct overviewplan {
    std::vector<outputimage> levels;   // largest first
    std::vector<overviewlevel> built;  // the levels to build; empty for the input's
    int method = overviews_input;
};

// Plans the overviews of `main`, the image in directory `page` of `in`,
// the handle on `file`: the reduced images that follow it up to the next
// page, or built ones. Leaves `in` on that directory. Gives status_ok, or
// the status of the side at fault after a message.
int planoverviews(TIFF *in, const infile &file, const char *inname, const char *outname,
                  const outputplan &main, tdir_t page, overviewplan &overviews);

}  // namespace quorbel

#endif
