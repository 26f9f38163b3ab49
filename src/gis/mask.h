// Transparency. An input pixel is transparent where its index is the
// input's nodata index (with -A only) or where the input's internal mask
// is 0: the 1-bit image GDAL writes in a directory of its own, with
// NewSubfileType 4 and the image's size. The input's mask is read once,
// before the image, into a temporary file of a bit a pixel, whose rows the
// reader then hands on beside the indices. The output holds the
// transparency as its fourth sample (-A, RGBA), or as a mask image in the
// form GDAL writes (maskfields.h), whose blocks the workers make
// (maskbits.h). The mask image is made with -A and JPEG, which cannot hold
// a fourth sample, and, without -A, to carry the input's own mask. This
// file decides the transparency of each image and reads the input's
// mask; masksizes.h has the sizes the plan counts.
#ifndef QUORBEL_MASK_H
#define QUORBEL_MASK_H

#include <tiffio.h>

#include <cstdint>

#include "infile.h"
#include "plan.h"
#include "scratchfile.h"

namespace quorbel {

// Settles the plan's transparency: the nodata index with -A, the input's
// mask (the first mask directory among those that follow the page in
// directory `page`), and whether the output gets a mask image; the memory
// they take is fitted with the page's (fitmemory, plan.h). Leaves `in`, the
// handle on `file`, on the page. Gives status_ok, or a status after a
// message.
int planmask(TIFF *in, const infile &file, const char *inname, tdir_t page, outputplan &plan);

// Gives overview level `level` of the page's image, planned as `main`,
// the main image's transparency in the same form. An overview read from
// the input (`level.directory` >= 0) takes the input's mask of its size,
// a reduced-resolution mask (NewSubfileType 5) among the page's
// directories, where there is one; otherwise, like a built level, its
// mask bits come from the main image's. Leaves `in` on the page.
int planlevelmask(TIFF *in, const infile &file, const char *inname, tdir_t page,
                  const outputplan &main, int directory, outputplan &level);

// The bits of an input overview planned with masknearest, from `mainbits`,
// the main image's mask file: pixel (x, y) of the level takes the main
// image's pixel (x · W / w, y · H / h). Gives a status, after a message.
int nearestmask(int mainbits, const outputplan &main, const outputplan &level, const char *inname,
                const char *outname, uniquefd &spill);

// The memory nearestmask takes.
uint64_t nearestmaskbytes(const outputplan &main, const outputplan &level);

// Reads the input's mask, when the plan has one, into `spill`: rows of
// plan.maskrowbytes bytes, a bit a pixel, the first in the high bit.
// Leaves `in` on the page in directory `page`. Gives a status, after a
// message.
int spillmask(TIFF *in, const infile &file, const char *inname, const char *outname, tdir_t page,
              const outputplan &plan, uniquefd &spill);

}  // namespace quorbel

#endif
