/*
 * Turns an input's transparency, from a nodata index or a separate mask directory, into rows of
 * bits and then into encoded blocks of a mask image. Planning comes first: planmask and
 * planlevelmask record in the plan which sources exist and how long a packed row is, and the later
 * steps take buffer sizes and file offsets from it. spillmask decodes the mask directory into a
 * temporary file, which readmaskrows reads by offset and nearestmask resamples for an overview
 * level. maskmaker then combines a band's indices with its mask bits, block by block.
 */
#include "mask.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bands.h"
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

constexpr uint64_t spillchunk = mib;  // the mask's rows decoded at a time

// GDAL's internal mask of an image of the plan's size: a reduced image's
// for an overview, the main image's otherwise; one sample of 1 or 8 bits.
bool maskdirectory(TIFF *in, const outputplan &plan, bool reduced) {
    // The type stays 0 when the directory has no such field, so an ordinary image fails the mask
    // test below.
    uint32_t type = 0, width = 0, length = 0;
    uint16_t bits = 0, samples = 1;
    TIFFGetField(in, TIFFTAG_SUBFILETYPE, &type);
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // With `reduced` false a type of 4 passes and 5 does not; with `reduced` true it is the other
    // way round.
    return (type & FILETYPE_MASK) && bool(type & FILETYPE_REDUCEDIMAGE) == reduced &&
           width == plan.width &&
           length == plan.length && samples == 1 && (bits == 1 || bits == 8);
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
        // The decoder is checked before the layout, so that a missing one gets a message naming
        // the compression.
        if (!TIFFIsCODECConfigured(compression))
            return failwith(status_badinput, inname, msg_nodecoder, unsigned{compression});
        blockcensus census;
        if (!describeinput(in, inname, bits, plan.width, plan.length, plan.masklayout) ||
            !checkblocks(in, inname, census))
            return status_badinput;
        // The directory number is stored only after every check has passed, so a value of 0 or
        // more stands for a mask that can be read.
        plan.masklargest = census.largest;
        plan.maskdirectory = static_cast<int>(d);
        return status_ok;
    }
    // Finding no mask is not a failure. plan.maskdirectory then keeps the value it had on entry,
    // which is why callers test it for a negative number as well as testing the status.
    return status_ok;
}

// One row of a byte a pixel into bits, any value but 0 a 1.
void packmask(const uint8_t *bytes, uint32_t width, uint8_t *bits) {
    // The loop only sets bits, so the row must start at zero. Pixel 9, for example, sets 0x40 in
    // the second byte.
    std::memset(bits, 0, bitrowbytes(width));
    for (uint32_t x = 0; x < width; x++)
        if (bytes[x])
            bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
}

// Shared by readmask and maskspillbytes, so the memory estimate matches the buffers. A row a
// quarter of spillchunk long gives 4 rows at a time, or fewer if the image is shorter. The lower
// limits of 1 prevent a division by zero, keep the clamp's bounds in order and let a row longer
// than spillchunk still be read.
uint32_t spillrows(const outputplan &plan) {
    const uint64_t rowbytes = std::max<uint64_t>(plan.masklayout.indexrowbytes, 1);
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(spillchunk / rowbytes, 1, std::max<uint32_t>(plan.length, 1)));
}

int readmask(TIFF *in, const infile &file, const char *inname, const char *outname,
             const outputplan &plan, int fd) {
    inputrows rows;
    if (!rows.open(in, inname, plan.masklayout, 0))
        return status_badinput;
    const uint32_t chunk = spillrows(plan);
    std::vector<uint8_t> bytes(size_t{chunk} * plan.masklayout.indexrowbytes);
    std::vector<uint8_t> bits(size_t{chunk} * plan.maskrowbytes);
    // Packed rows are written in order with nothing between them, so row r starts at r *
    // maskrowbytes in the file; readmaskrows depends on that.
    for (uint32_t row = 0; row < plan.length; row += chunk) {
        const uint32_t count = std::min(chunk, plan.length - row);
        // The file's own failure flag is tested too, so a decoding error it has recorded stops the
        // run even if the read returned true.
        if (!rows.read(row, count, bytes.data()) || file.decodefailed())
            return failwith(status_badinput, inname, msg_unreadable);
        for (uint32_t i = 0; i < count; i++)
            packmask(bytes.data() + size_t{i} * plan.masklayout.indexrowbytes, plan.width,
                     bits.data() + size_t{i} * plan.maskrowbytes);
        if (const int err = writeall(fd, bits.data(), size_t{count} * plan.maskrowbytes))
            return reporterror(outname, msg_temporary, err), status_badoutput;
    }
    return status_ok;
}

}  // namespace

int planmask(TIFF *in, const infile &file, const char *inname, tdir_t page, outputplan &plan) {
    const settings &opts = plan.opts;
    plan.nodata = opts.alpha && nodataindex(in, plan.input.bits, plan.nodataindex);
    const char *nodatatext = nullptr;
    // A nodata value that cannot serve as an index only causes a warning; the run goes on without
    // it.
    if (opts.alpha && !plan.nodata && TIFFGetField(in, tag_gdalnodata, &nodatatext) && nodatatext)
        warnf(msg_nodatanotindex, inname, nodatatext);
    const int found = findmask(in, file, inname, page, plan);
    // findmask moves the handle through other directories, so the page is restored before its
    // status is looked at, even when it failed.
    if (!file.revisit(in, page))
        return failwith(status_badinput, inname, msg_unreadable);
    if (found != status_ok)
        return found;
    // With a sample count other than 3 no mask image is planned, but a mask that was found still
    // sets maskbits.
    plan.maskimage = opts.samples == 3 && (opts.alpha || plan.maskdirectory >= 0);
    plan.maskbits = plan.maskdirectory >= 0;
    // The packed row size is needed for a mask that is read as well as for a mask image that is
    // written, so only a plan with neither leaves early.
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
    // findmask leaves this field alone when it finds nothing, so it is reset here for the test
    // after the search to mean something.
    level.maskdirectory = -1;
    level.masknearest = false;
    // A row size of 0 in the main plan means that no bits are handled at all, and the level
    // inherits that.
    level.maskrowbytes = main.maskrowbytes == 0 ? 0 : bitrowbytes(level.width);
    if (directory < 0 || !main.maskbits)
        return status_ok;
    const int found = findmask(in, file, inname, page, level, true);
    if (!file.revisit(in, page))
        return failwith(status_badinput, inname, msg_unreadable);
    // When the input has no mask of the level's size, this flag marks the level for nearestmask,
    // which derives the bits from the main image's.
    level.masknearest = level.maskdirectory < 0;
    return found;
}

int nearestmask(int mainbits, const outputplan &main, const outputplan &level,
                const char *inname, const char *outname, uniquefd &spill) {
    spill = uniquefd(unnamedtemporary());
    if (!spill)
        return reporterror(outname, msg_temporary, errno), status_badoutput;
    std::vector<uint8_t> row(main.maskrowbytes), bits(level.maskrowbytes);
    // The full-resolution column of each of the level's, the same on every row.
    std::vector<uint32_t> columns(level.width);
    // The product is taken in 64 bits so that it cannot wrap. With a main width of 1000 and a
    // level width of 300, column 7 takes column 7000 / 300 = 23.
    for (uint32_t x = 0; x < level.width; x++)
        columns[x] = static_cast<uint32_t>(uint64_t{x} * main.width / level.width);
    for (uint32_t y = 0; y < level.length; y++) {
        const uint32_t from = static_cast<uint32_t>(uint64_t{y} * main.length / level.length);
        if (!readmaskrows(mainbits, main, from, 1, row.data()))
            return failwith(status_badinput, inname, msg_unreadable);
        std::fill(bits.begin(), bits.end(), 0);
        // Continuing the example, column 23 is tested with 0x01 in byte 2 of the main row, and
        // sets 0x01 in byte 0 of the level's.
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

// Counts the two row buffers and the column table, whose entries take 4 bytes each.
uint64_t nearestmaskbytes(const outputplan &main, const outputplan &level) {
    return add(add(main.maskrowbytes, level.maskrowbytes), mul(level.width, 4));
}

int spillmask(TIFF *in, const infile &file, const char *inname, const char *outname,
              tdir_t page, const outputplan &plan, uniquefd &spill) {
    if (plan.maskdirectory < 0)
        return status_ok;
    spill = uniquefd(unnamedtemporary());
    if (!spill)
        return reporterror(outname, msg_temporary, errno), status_badoutput;
    if (!file.revisit(in, static_cast<tdir_t>(plan.maskdirectory)))
        return failwith(status_badinput, inname, msg_unreadable);
    const int status = readmask(in, file, inname, outname, plan, spill.get());
    // The page is restored even after a failed read, but a failure to restore it is reported only
    // if the read succeeded, so that the first error's status is kept.
    if (!file.revisit(in, page) && status == status_ok)
        return failwith(status_badinput, inname, msg_unreadable);
    return status;
}

// The plan must be the one the file was written for, as its row size gives the offset: with rows
// of 13 bytes, 2 rows from row 4 are 26 bytes at offset 52.
bool readmaskrows(int fd, const outputplan &plan, uint32_t first, uint32_t count,
                  uint8_t *bits) {
    return readall(fd, bits, size_t{count} * plan.maskrowbytes,
                   uint64_t{first} * plan.maskrowbytes);
}

// The strip or tile shape is kept from the image, while the JPEG tables are dropped because the
// mask is stored with Deflate. The reduced-image bit is kept too, so an overview's mask gets type
// 5 and a main image's gets 4.
outputfields maskfields(const outputfields &image) {
    outputfields f = image;
    f.mask = true;
    f.carry = false;
    f.jpegtables = nullptr;
    f.jpegtablebytes = 0;
    f.subfiletype = FILETYPE_MASK | (image.subfiletype & FILETYPE_REDUCEDIMAGE);
    return f;
}

bool setmaskfields(TIFF *out, const outputfields &f) {
    // A nonzero tile width selects tiles. For strips, a rowsperstrip of 0 leaves the field unset
    // and counts as success.
    const bool layout =
        f.tilewidth != 0 ? TIFFSetField(out, TIFFTAG_TILEWIDTH, f.tilewidth) &&
                               TIFFSetField(out, TIFFTAG_TILELENGTH, f.tilelength)
                         : f.rowsperstrip == 0 ||
                               TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, f.rowsperstrip);
    return TIFFSetField(out, TIFFTAG_SUBFILETYPE, f.subfiletype | FILETYPE_MASK) &&
           TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.width) &&
           TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.length) &&
           TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1) &&
           TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1) &&
           TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
           TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MASK) &&
           TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) && layout;
}

uint64_t maskspillbytes(const outputplan &plan) {
    const inputlayout &l = plan.masklayout;
    const uint64_t rows = spillrows(plan);
    // The library's side is counted first: the reader's buffers, the largest stored block and the
    // table of blocks. The two buffers of readmask are added after it.
    uint64_t bytes = add(l.readerbytes(), add(plan.masklargest, mul(l.blocks, memorytableentry)));
    return add(bytes, mul(rows, add(l.indexrowbytes, plan.maskrowbytes)));
}

uint64_t maskblockrowbytes(const outputplan &plan) {
    return bitrowbytes(plan.tiled ? plan.tilewidth : plan.width);
}

// striprows is also the tile length in a tiled plan, so one product serves both layouts.
uint64_t maskblockbytes(const outputplan &plan) {
    return mul(maskblockrowbytes(plan), plan.striprows);
}

// Must succeed before make is called, since it sizes scratch_ and opens the encoders that
// makeblock uses.
bool maskmaker::setup(TIFF *in, const char *outname) {
    scratch_.resize(static_cast<size_t>(maskblockbytes(plan_)));
    outputfields full{&plan_.opts, plan_.width, plan_.striprows, plan_.striprows, nullptr, 0};
    full.mask = true;
    full.carry = false;
    if (plan_.tiled) {
        full.width = plan_.tilewidth;
        full.rowsperstrip = 0;
        full.tilewidth = plan_.tilewidth;
        full.tilelength = plan_.striprows;
    }
    // With 100 rows in 4 strips of 32, the last strip has 100 - 96 = 4 rows.
    const uint32_t lastrows = plan_.length - (plan_.stripsperplane - 1) * plan_.striprows;
    outputfields last = full;
    last.length = last.rowsperstrip = lastrows;
    // The second encoder is opened only when the last strip is shorter, the same condition under
    // which makeblock picks it. Tiles are padded to full size and need just one.
    if (!full_.open(in, outname, plan_.bigtiff, full) ||
        (!plan_.tiled && lastrows != plan_.striprows &&
         !last_.open(in, outname, plan_.bigtiff, last)))
        return report(outname, msg_refused);
    return true;
}

// A row of the mask image: 1 where the pixel is not transparent.
template <typename index>
void maskmaker::packrow(const index *indices, const uint8_t *maskbits, uint32_t columns,
                        uint8_t *bits) const {
    std::memset(bits, 0, bitrowbytes(columns));
    const bool nodata = plan_.nodata;
    const index transparent = static_cast<index>(plan_.nodataindex);
    for (uint32_t x = 0; x < columns; x++) {
        // A null maskbits means there is no mask, so only the nodata index can then make a pixel
        // transparent.
        const bool masked = maskbits && !(maskbits[x >> 3] & (0x80 >> (x & 7)));
        if (!masked && !(nodata && indices[x] == transparent))
            bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
}

// The block of rows `firstrow` (within the band) to `firstrow + rows`,
// from column `column` on: a strip, or a tile padded with zeros.
int maskmaker::makeblock(const band &b, uint32_t firstrow, uint32_t rows, uint32_t column,
                         std::vector<uint8_t> &block) {
    // An image 300 pixels wide in tiles of 256 leaves 44 columns for the tile at column 256.
    const uint32_t columns = plan_.tiled ? std::min(plan_.tilewidth, plan_.width - column)
                                         : plan_.width;
    const size_t rowbytes = static_cast<size_t>(maskblockrowbytes(plan_));
    const size_t bytes = plan_.tiled ? scratch_.size() : rowbytes * rows;
    // packrow clears only the bytes its own columns reach, so without this the padding at a tile's
    // right and bottom would keep bits of an earlier block.
    std::fill(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
    const size_t indexrow = plan_.input.indexrowbytes;
    const size_t indexbytes = plan_.input.indexbytes;
    for (uint32_t i = 0; i < rows; i++) {
        const uint32_t row = firstrow + i;
        const uint8_t *indices = b.indices.data() + row * indexrow + column * indexbytes;
        // Dividing by 8 lands on the right bit only if the column starts a byte. Strips start at
        // column 0, and tile widths in TIFF are multiples of 16.
        const uint8_t *maskbits =
            b.mask.empty() ? nullptr : b.mask.data() + row * plan_.maskrowbytes + column / 8;
        uint8_t *bits = scratch_.data() + i * rowbytes;
        if (indexbytes == 2)
            packrow(reinterpret_cast<const uint16_t *>(indices), maskbits, columns, bits);
        else
            packrow(indices, maskbits, columns, bits);
    }
    stripencoder &e = plan_.tiled || rows == plan_.striprows ? full_ : last_;
    return e.encode(0, scratch_.data(), static_cast<tmsize_t>(bytes), block) ? status_ok
                                                                               : status_badoutput;
}

int maskmaker::make(band &b) {
    // A tiled band is a single row of tiles, whereas a band of strips may hold several. A band of
    // 90 rows in strips of 32 gives blocks of 32, 32 and 26 rows.
    const uint32_t rows = plan_.rowsof(b.number);
    if (plan_.tiled) {
        b.maskblocks.resize(plan_.tilesacross);
        for (uint32_t c = 0; c < plan_.tilesacross; c++) {
            const int status = makeblock(b, 0, rows, c * plan_.tilewidth, b.maskblocks[c]);
            if (status != status_ok)
                return status;
        }
        return status_ok;
    }
    const uint32_t strips = plan_.stripsof(b.number);
    b.maskblocks.resize(strips);
    for (uint32_t s = 0; s < strips; s++) {
        const uint32_t first = s * plan_.striprows;
        const int status =
            makeblock(b, first, std::min(plan_.striprows, rows - first), 0, b.maskblocks[s]);
        if (status != status_ok)
            return status;
    }
    return status_ok;
}

}  // namespace quorbel
