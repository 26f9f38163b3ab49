#include "mask.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bands.h"
#include "maskbits.h"
#include "masksizes.h"
#include "blocks.h"
#include "fieldinfo.h"
#include "inputrows.h"
#include "messages.h"
#include "outputformat.h"
#include "scratchfile.h"
#include "wholeio.h"
#include "sizes.h"

namespace quorbel {

namespace {

// GDAL's internal mask of an image of the plan's size: a reduced image's
// for an overview, the main image's otherwise; one sample of 1 or 8 bits.
bool maskdirectory(TIFF *in, const outputplan &plan, bool reduced) {
    uint32_t type = 0, width = 0, length = 0;
    uint16_t bits = 0, samples = 1;
    TIFFGetField(in, TIFFTAG_SUBFILETYPE, &type);
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    return (type & FILETYPE_MASK) && bool(type & FILETYPE_REDUCEDIMAGE) == reduced &&
           width == plan.width && length == plan.length && samples == 1 && (bits == 1 || bits == 8);
}

// The first mask directory after the page's, before the next page's,
// checked as the image is.
int findmask(TIFF *in, const infile &file, const char *inname, tdir_t page, outputplan &plan,
             bool reduced = false) {
    const tdir_t end = file.pageend(page);
    for (tdir_t d = page + 1; d < end; d++) {
        // Every directory before the page's end was read once already.
        if (!file.revisit(in, d))
            return failwith(status_badinput, inname, msg_unreadable);
        if (!maskdirectory(in, plan, reduced))
            continue;
        uint16_t bits = 1, compression = COMPRESSION_NONE;
        TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
        if (!TIFFIsCODECConfigured(compression))
            return failwith(status_badinput, inname, msg_nodecoder, unsigned{compression});
        blockcensus census;
        if (!describeinput(in, inname, bits, plan.width, plan.length, plan.masklayout) ||
            !checkblocks(in, inname, census))
            return status_badinput;
        // The layout goes straight into the plan, but maskdirectory is set after the checks pass,
        // so a failed check does not leave the plan pointing at this directory.
        plan.masklargest = census.largest;
        plan.maskdirectory = static_cast<int>(d);
        return status_ok;
    }
    // Finding no mask is no error: maskdirectory keeps the value it came with, and callers test it
    // for less than 0.
    return status_ok;
}

// One row of a byte a pixel into bits, any value but 0 a 1.
void packmask(const uint8_t *bytes, uint32_t width, uint8_t *bits) {
    // The loop sets bits and clears none, so the row starts at 0, which also leaves the padding
    // after the last pixel 0. Pixel 10 is byte 1, bit 0x80 >> 2 = 0x20.
    std::memset(bits, 0, bitrowbytes(width));
    for (uint32_t x = 0; x < width; x++)
        if (bytes[x])
            bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
}

int readmask(TIFF *in, const infile &file, const char *inname, const char *outname,
             const outputplan &plan, int fd) {
    inputrows rows;
    if (!rows.open(in, inname, plan.masklayout, 0))
        return status_badinput;
    const uint32_t chunk = maskspillrows(plan);
    std::vector<uint8_t> bytes(size_t{chunk} * plan.masklayout.indexrowbytes);
    std::vector<uint8_t> bits(size_t{chunk} * plan.maskrowbytes);
    for (uint32_t row = 0; row < plan.length; row += chunk) {
        const uint32_t count = std::min(chunk, plan.length - row);
        if (!rows.read(row, count, bytes.data()) || file.decodefailed())
            return failwith(status_badinput, inname, msg_unreadable);
        // The two buffers have different row sizes, a byte a pixel against a bit a pixel, so each
        // row is placed by its own stride.
        for (uint32_t i = 0; i < count; i++)
            packmask(bytes.data() + size_t{i} * plan.masklayout.indexrowbytes, plan.width,
                     bits.data() + size_t{i} * plan.maskrowbytes);
        if (const int err = writeall(fd, bits.data(), size_t{count} * plan.maskrowbytes))
            return reporterror(outname, msg_temporary, err), status_badoutput;
    }
    return status_ok;
}

// Where the output's transparency differs from what the input marks, a
// warning: with -A, an input that marks none gets an alpha opaque
// everywhere; without it, tiled output (a map for the web) draws the
// nodata index opaque, and keeps the mask as a mask image only where it
// could be an alpha. `named`: the input names a nodata value, `nodatatext`;
// `hasnodata`: it is an index.
void warntransparency(const char *inname, const outputplan &plan, bool named, bool hasnodata,
                      const std::string &nodatatext) {
    const settings &opts = plan.opts;
    const bool hasmask = plan.maskdirectory >= 0;
    if (opts.alpha) {
        if (!hasmask && !named)
            warnf(msg_alphaopaque, inname);
        return;
    }
    if (opts.tilewidth == 0)
        return;
    std::string lost;
    if (hasnodata) {
        lost.resize(std::strlen(msg_nodataopaque) + nodatatext.size());
        lost.resize(static_cast<size_t>(
            std::snprintf(lost.data(), lost.size() + 1, msg_nodataopaque, nodatatext.c_str())));
    }
    // JPEG holds transparency as a mask image with -A too.
    if (hasmask && opts.compression != COMPRESSION_JPEG)
        lost += (lost.empty() ? "" : " and ") + std::string(msg_maskonly);
    if (!lost.empty())
        warnf(msg_opaquewithout, inname, lost.c_str(), hasnodata && hasmask ? "them" : "it");
}

}  // namespace

int planmask(TIFF *in, const infile &file, const char *inname, tdir_t page, outputplan &plan) {
    const settings &opts = plan.opts;
    uint16_t index = 0;
    const bool hasnodata = nodataindex(in, plan.input.bits, index);
    plan.nodata = opts.alpha && hasnodata;
    if (plan.nodata)
        plan.nodataindex = index;
    const char *field = nullptr;
    // Kept: the field's text goes with the directory, and the mask's is
    // read next.
    const bool named = TIFFGetField(in, tag_gdalnodata, &field) && field;
    const std::string nodatatext = named ? field : "";
    if (opts.alpha && !plan.nodata && named)
        warnf(msg_nodatanotindex, inname, nodatatext.c_str());
    const int found = findmask(in, file, inname, page, plan);
    if (!file.revisit(in, page))
        return failwith(status_badinput, inname, msg_unreadable);
    if (found != status_ok)
        return found;
    warntransparency(inname, plan, named, hasnodata, nodatatext);
    plan.maskimage = opts.samples == 3 && (opts.alpha || plan.maskdirectory >= 0);
    plan.maskbits = plan.maskdirectory >= 0;
    if (plan.maskdirectory < 0 && !plan.maskimage)
        return status_ok;
    plan.maskrowbytes = bitrowbytes(plan.width);
    return status_ok;
}

int planlevelmask(TIFF *in, const infile &file, const char *inname, tdir_t page,
                  const outputplan &main, int directory, outputplan &level) {
    level.nodata = main.nodata;
    level.nodataindex = main.nodataindex;
    level.maskimage = main.maskimage;
    level.maskbits = main.maskbits;
    level.maskdirectory = -1;
    level.masknearest = false;
    // A main row size of 0 is kept as it is; otherwise the size follows from the level's own
    // width.
    level.maskrowbytes = main.maskrowbytes == 0 ? 0 : bitrowbytes(level.width);
    if (directory < 0 || !main.maskbits)
        return status_ok;
    const int found = findmask(in, file, inname, page, level, true);
    if (!file.revisit(in, page))
        return failwith(status_badinput, inname, msg_unreadable);
    // With no reduced mask of the level's size, its bits have to be sampled from the main image's
    // by nearestmask.
    level.masknearest = level.maskdirectory < 0;
    return found;
}

int nearestmask(int mainbits, const outputplan &main, const outputplan &level, const char *inname,
                const char *outname, uniquefd &spill) {
    spill = uniquefd(unnamedtemporary());
    if (!spill)
        return reporterror(outname, msg_temporary, errno), status_badoutput;
    std::vector<uint8_t> row(main.maskrowbytes), bits(level.maskrowbytes);
    // The full-resolution column of each of the level's, the same on every row.
    std::vector<uint32_t> columns(level.width);
    for (uint32_t x = 0; x < level.width; x++)
        columns[x] = static_cast<uint32_t>(uint64_t{x} * main.width / level.width);
    for (uint32_t y = 0; y < level.length; y++) {
        const uint32_t from = static_cast<uint32_t>(uint64_t{y} * main.length / level.length);
        if (!readmaskrows(mainbits, main, from, 1, row.data()))
            return failwith(status_badinput, inname, msg_unreadable);
        std::fill(bits.begin(), bits.end(), 0);
        for (uint32_t x = 0; x < level.width; x++) {
            const uint32_t at = columns[x];
            if (row[at >> 3] & (0x80 >> (at & 7)))
                bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        if (const int err = writeall(spill.get(), bits.data(), bits.size()))
            return reporterror(outname, msg_temporary, err), status_badoutput;
    }
    return status_ok;
}

// Counts the buffers nearestmask allocates: one mask row of each image and a 4-byte column number
// for each column of the level.
uint64_t nearestmaskbytes(const outputplan &main, const outputplan &level) {
    return add(add(main.maskrowbytes, level.maskrowbytes), mul(level.width, 4));
}

int spillmask(TIFF *in, const infile &file, const char *inname, const char *outname, tdir_t page,
              const outputplan &plan, uniquefd &spill) {
    if (plan.maskdirectory < 0)
        return status_ok;
    spill = uniquefd(unnamedtemporary());
    if (!spill)
        return reporterror(outname, msg_temporary, errno), status_badoutput;
    if (!file.revisit(in, static_cast<tdir_t>(plan.maskdirectory)))
        return failwith(status_badinput, inname, msg_unreadable);
    const int status = readmask(in, file, inname, outname, plan, spill.get());
    if (!file.revisit(in, page) && status == status_ok)
        return failwith(status_badinput, inname, msg_unreadable);
    return status;
}

}  // namespace quorbel
