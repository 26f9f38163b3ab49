// The Cloud Optimized GeoTIFF layout, as GDAL's COG driver writes it: right
// after the header, GDAL's structural metadata block, which promises what
// follows; the directories of the main image and of every overview, then
// their tile offset and byte-count arrays in the same order, then the
// tiles, the smallest overview's first and the main image's last, each
// framed by a leader and a trailer, and a mask image's tile right after
// its image's tile. The tiles are made first into one temporary file, each
// image keeping where its own are, and the output is assembled from it at
// the end.
#ifndef QUORBEL_COG_H
#define QUORBEL_COG_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "coglayout.h"
#include "infile.h"
#include "outfile.h"
#include "outputfields.h"
#include "pipeline.h"
#include "scratchfile.h"

namespace quorbel {

// The one temporary file that every image's spool of a run appends its
// blocks to: a file descriptor for the run, however many images.
class spoolfile {
public:
    // False, after a message naming `outname`, when it cannot be made.
    bool open(const char *outname);
    // Appends `bytes`, at `offset` in the file; false after a message.
    bool append(const std::vector<uint8_t> &bytes, uint64_t &offset);
    int fd() const { return fd_.get(); }

private:
    const char *name_ = "";
    uniquefd fd_;
    uint64_t size_ = 0;
};

// Keeps one image's encoded blocks in `file`, in the order made: its tiles,
// or the strips of a mask image.
class blockspool : public bandobserver {
public:
    // `masks`: the blocks of the mask image (band::maskblocks) instead.
    explicit blockspool(spoolfile &file, bool masks = false) : file_(file), masks_(masks) {}
    blockspool(const blockspool &) = delete;
    blockspool &operator=(const blockspool &) = delete;

    bool seen(const outputplan &plan, const band &b) override;

    using block = spooledblock;
    int fd() const { return file_.fd(); }
    const std::vector<block> &blocks() const { return blocks_; }

private:
    spoolfile &file_;
    bool masks_ = false;
    std::vector<block> blocks_;
};

// Writes the spooled blocks as raw strips or tiles of `out`'s current
// directory; false when the library refuses one or a read fails.
bool writespool(TIFF *out, const blockspool &spool);

struct cogimage {
    outputfields fields;
    int directory = -1;       // the input's directory `fields` carry from; -1: none
    const blockspool *spool;  // its blocks
    int mask = -1;            // the index of this image's mask image; -1: none
};

// Writes the images' directories, arrays and tiles into `out`, a handle
// on `file` that has written nothing but its header, in the layout above:
// directories in the order given, images[0] the main one and the others
// largest to smallest, each mask image anywhere after its image; `in`, the
// handle on `input`, carries their fields. False after a message when the
// library refuses a step or a write fails.
bool assemblecog(TIFF *in, const infile &input, TIFF *out, outfile &file, const char *outname,
                 const std::vector<cogimage> &images);

}  // namespace quorbel

#endif
