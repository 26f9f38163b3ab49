// Transparency. An input pixel is transparent where its index is the
// input's nodata index (with -A only) or where the input's internal mask
// is 0: the 1-bit image GDAL writes in a directory of its own, with
// NewSubfileType 4 and the image's size. The input's mask is read once,
// before the image, into a temporary file of a bit a pixel, whose rows the
// reader then hands on beside the indices. The output holds the
// transparency as its fourth sample (-A, RGBA), or as a mask image in the
// form GDAL writes: a directory after its image with NewSubfileType 4,
// PhotometricInterpretation 4 (transparency mask), one bit a pixel,
// Deflate, and the image's strips or tiles. The mask image is made with
// -A and JPEG, which cannot hold a fourth sample, and, without -A, to carry
// the input's own mask.
#ifndef QUORBEL_MASK_H
#define QUORBEL_MASK_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "band.h"
#include "infile.h"
#include "outputfields.h"
#include "plan.h"
#include "scratchfile.h"
#include "stripencoder.h"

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
int nearestmask(int mainbits, const outputplan &main, const outputplan &level,
                const char *inname, const char *outname, uniquefd &spill);

// The memory nearestmask takes.
uint64_t nearestmaskbytes(const outputplan &main, const outputplan &level);

// Reads the input's mask, when the plan has one, into `spill`: rows of
// plan.maskrowbytes bytes, a bit a pixel, the first in the high bit.
// Leaves `in` on the page in directory `page`. Gives a status, after a
// message.
int spillmask(TIFF *in, const infile &file, const char *inname, const char *outname,
              tdir_t page, const outputplan &plan, uniquefd &spill);

// Reads rows `first` to `first + count` of the mask file into `bits`.
bool readmaskrows(int fd, const outputplan &plan, uint32_t first, uint32_t count,
                  uint8_t *bits);

// The fields of the mask image of the image of `image`'s fields.
outputfields maskfields(const outputfields &image);

// Sets a mask image's fields (outputfields.mask); false when the library
// refuses one.
bool setmaskfields(TIFF *out, const outputfields &fields);

// The memory that reading the input's mask into its file takes beside
// the input handle: the reader's buffers and tables, and the rows decoded
// at a time.
uint64_t maskspillbytes(const outputplan &plan);

// The bytes of one row of a block of the mask image: a bit a pixel of a
// tile's width, or of the image's in strips.
uint64_t maskblockrowbytes(const outputplan &plan);

// The bytes of one block of the mask image, uncompressed.
uint64_t maskblockbytes(const outputplan &plan);

// Makes a band's blocks of the mask image into b.maskblocks.
class maskmaker {
public:
    explicit maskmaker(const outputplan &plan) : plan_(plan) {}
    // Sets up the encoders; false when the library refuses them.
    bool setup(TIFF *in, const char *outname);
    int make(band &b);

private:
    template <typename index>
    void packrow(const index *indices, const uint8_t *maskbits, uint32_t columns,
                 uint8_t *bits) const;
    int makeblock(const band &b, uint32_t firstrow, uint32_t rows, uint32_t column,
                  std::vector<uint8_t> &block);

    const outputplan &plan_;
    std::vector<uint8_t> scratch_;
    stripencoder full_, last_;  // for full strips or tiles, and the last, shorter strip
};

}  // namespace quorbel

#endif
