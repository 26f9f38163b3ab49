#include "cog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages.h"
#include "scratchfile.h"
#include "wholeio.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr uint64_t leaderbytes = 4;
constexpr uint64_t framebytes = 8;  // a tile's leader and trailer

// Makes the written directory at `offset` current again, reached by its
// offset rather than by a walk of the chain from its head.
bool selectdirectory(TIFF *tif, uint64_t offset) {
    return TIFFCurrentDirOffset(tif) == offset || TIFFSetSubDirectory(tif, offset);
}

bool hasmask(const std::vector<cogimage> &images) {
    for (const cogimage &image : images)
        if (image.mask >= 0)
            return true;
    return false;
}

// The block promises every tile a leader of four bytes: it is written
// only when every tile's byte count fits one.
bool framable(const std::vector<cogimage> &images) {
    for (const cogimage &image : images)
        for (const blockspool::block &t : image.spool->blocks())
            if (t.bytes > UINT32_MAX)
                return false;
    return true;
}

// Every image's directory, its arrays deferred.
bool writedirectories(TIFF *in, const infile &input, TIFF *out,
                      const std::vector<cogimage> &images) {
    for (const cogimage &image : images) {
        if (image.directory >= 0 && !input.revisit(in, static_cast<tdir_t>(image.directory)))
            return false;
        if (!setoutputfields(in, out, image.fields) || !TIFFDeferStrileArrayWriting(out) ||
            !TIFFWriteCheck(out, 1, "quorbel") || !TIFFWriteDirectory(out))
            return false;
    }
    return true;
}

// Writes the current directory's spooled tiles where `at` places them,
// each framed when `framed`: before it its leader, its byte count in four
// bytes little-endian whatever the file's byte order (as GDAL reads it),
// and after it its trailer, its last four bytes (a tile of fewer: the last
// four of leader and tile). False when a read or write fails, or the
// library put a tile elsewhere.
bool writeplaced(TIFF *out, outfile &file, const blockspool &spool, const std::vector<uint64_t> &at,
                 bool framed) {
    std::vector<uint8_t> frame;
    const std::vector<blockspool::block> &tiles = spool.blocks();
    for (size_t j = 0; j < tiles.size(); j++) {
        const blockspool::block &t = tiles[j];
        frame.resize(static_cast<size_t>(add(t.bytes, framebytes)));
        uint8_t *bytes = frame.data() + leaderbytes;
        for (size_t k = 0; k < leaderbytes; k++)
            frame[k] = static_cast<uint8_t>(t.bytes >> (8 * k));
        if (!readall(spool.fd(), bytes, static_cast<size_t>(t.bytes), t.offset))
            return false;
        std::memcpy(bytes + t.bytes, bytes + t.bytes - leaderbytes, leaderbytes);
        if (framed && !file.put(at[j] - leaderbytes, frame.data(), leaderbytes))
            return false;
        file.landnext(at[j]);
        const tmsize_t size = static_cast<tmsize_t>(t.bytes);
        if (TIFFWriteRawTile(out, t.number, bytes, size) != size || !file.landed() ||
            TIFFGetStrileOffset(out, t.number) != at[j])
            return false;
        if (framed && !file.put(at[j] + t.bytes, bytes + t.bytes, framebytes - leaderbytes))
            return false;
    }
    return true;
}

bool assemble(TIFF *in, const infile &input, TIFF *out, outfile &file,
              const std::vector<cogimage> &images) {
    const uint64_t header = headerbytes(TIFFIsBigTIFF(out));
    const bool framed = framable(images);
    const std::string block = framed ? structuralblock(header, hasmask(images)) : std::string();
    if (file.filesize() != header || !file.put(header, block.data(), block.size()) ||
        !writedirectories(in, input, out, images))
        return false;
    // After the last directory is written the handle is on a new, empty
    // one that still counts as the last written: go back explicitly.
    if (!TIFFSetDirectory(out, 0))
        return false;
    // One walk forward writes the arrays and finds where each directory is.
    const size_t count = images.size();
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < count; i++) {
        if ((i > 0 && !TIFFReadDirectory(out)) || !TIFFForceStrileArrayWriting(out))
            return false;
        offsets.push_back(TIFFCurrentDirOffset(out));
    }
    uint64_t end = 0;
    std::vector<layoutimage> layout;
    for (const cogimage &image : images)
        layout.push_back({&image.spool->blocks(), image.mask});
    const placement at = placetiles(layout, file.filesize(), framed ? framebytes : 0, end);
    for (size_t i = count; i-- > 0;)
        if (!selectdirectory(out, offsets[i]) ||
            !writeplaced(out, file, *images[i].spool, at[i], framed) ||
            !TIFFForceStrileArrayWriting(out))
            return false;
    // The arrays were rewritten where they were: nothing past the tiles.
    return file.filesize() == end;
}

}  // namespace

bool writespool(TIFF *out, const blockspool &spool) {
    std::vector<uint8_t> bytes;
    const bool tiled = TIFFIsTiled(out);
    for (const blockspool::block &t : spool.blocks()) {
        bytes.resize(static_cast<size_t>(t.bytes));
        const tmsize_t size = static_cast<tmsize_t>(bytes.size());
        if (!readall(spool.fd(), bytes.data(), bytes.size(), t.offset) ||
            (tiled ? TIFFWriteRawTile(out, t.number, bytes.data(), size)
                   : TIFFWriteRawStrip(out, t.number, bytes.data(), size)) < 0)
            return false;
    }
    return true;
}

bool spoolfile::open(const char *outname) {
    name_ = outname;
    fd_ = uniquefd(unnamedtemporary());
    return fd_ || reporterror(name_, msg_temporary, errno);
}

bool spoolfile::append(const std::vector<uint8_t> &bytes, uint64_t &offset) {
    if (const int err = writeall(fd_.get(), bytes.data(), bytes.size()))
        return reporterror(name_, msg_temporary, err);
    offset = size_;
    size_ += bytes.size();
    return true;
}

bool blockspool::seen(const outputplan &plan, const band &b) {
    // A mask image has one plane.
    const std::vector<std::vector<uint8_t>> &blocks = masks_ ? b.maskblocks : b.blocks;
    const int planes = masks_ ? 1 : plan.planes;
    // Room for the image's every block at once: the list's memory is
    // counted as exactly that (heldbytes, heldmemory.h), never a doubling.
    if (blocks_.empty())
        blocks_.reserve(static_cast<size_t>(mul(plan.blocksperplane(), planes)));
    for (size_t i = 0; i < blocks.size(); i++) {
        const uint64_t number = plan.blocknumber(b.number, i, planes);
        const std::vector<uint8_t> &bytes = blocks[i];
        uint64_t offset = 0;
        if (!file_.append(bytes, offset))
            return false;
        blocks_.push_back({static_cast<uint32_t>(number), offset, bytes.size()});
    }
    return true;
}

bool assemblecog(TIFF *in, const infile &input, TIFF *out, outfile &file, const char *outname,
                 const std::vector<cogimage> &images) {
    if (assemble(in, input, out, file, images))
        return true;
    report(outname, msg_refused);
    return false;
}

}  // namespace quorbel
