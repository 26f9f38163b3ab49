// Writing the output's images: the main image, then its overviews, each
// through the pipeline. Plain tiled output has them one after another;
// --cog spools every image's tiles and assembles the Cloud Optimized
// layout at the end.
#ifndef QUORBEL_IMAGES_H
#define QUORBEL_IMAGES_H

#include <tiffio.h>

#include "levels.h"
#include "outfile.h"
#include "outputfields.h"
#include "pipeline.h"

namespace quorbel {

// `fields` are the main image's, already set on `out` unless --cog. Gives
// a status, as runpipeline.
int writeimages(const pipelineinput &input, const char *outname, const outputplan &main,
                const outputfields &fields, const overviewplan &overviews, TIFF *out,
                outfile &file);

}  // namespace quorbel

#endif
