#include "cog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "messages.h"
#include "scratchfile.h"

namespace quorbel {

namespace {

// Makes the written directory at `offset` current again, reached by its
// offset rather than by a walk of the chain from its head.
bool selectdirectory(TIFF *tif, uint64_t offset) {
    return TIFFCurrentDirOffset(tif) == offset || TIFFSetSubDirectory(tif, offset);
}

// Every image's directory, its arrays deferred.
bool writedirectories(TIFF *in, const infile &file, TIFF *out,
                      const std::vector<cogimage> &images) {
    for (const cogimage &image : images) {
        if (image.directory >= 0 && !file.revisit(in, static_cast<tdir_t>(image.directory)))
            return false;
        if (!setoutputfields(in, out, image.fields) ||
            !TIFFDeferStrileArrayWriting(out) || !TIFFWriteCheck(out, 1, "quorbel") ||
            !TIFFWriteDirectory(out))
            return false;
    }
    return true;
}

}  // namespace

bool writespool(TIFF *out, const tilespool &spool) {
    std::vector<uint8_t> bytes;
    const bool tiled = TIFFIsTiled(out);
    for (const tilespool::tile &t : spool.tiles()) {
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

bool tilespool::seen(const outputplan &plan, const band &b) {
    // A mask image has one plane.
    const std::vector<std::vector<uint8_t>> &blocks = masks_ ? b.maskblocks : b.strips;
    const int planes = masks_ ? 1 : plan.planes;
    for (size_t i = 0; i < blocks.size(); i++) {
        const uint64_t number = plan.blocknumber(b.number, i, planes);
        const std::vector<uint8_t> &bytes = blocks[i];
        uint64_t offset = 0;
        if (!file_.append(bytes, offset))
            return false;
        tiles_.push_back({static_cast<uint32_t>(number), offset, bytes.size()});
    }
    return true;
}

bool assemblecog(TIFF *in, const infile &file, TIFF *out, const char *outname,
                 const std::vector<cogimage> &images) {
    // After the last directory is written the handle is on a new, empty
    // one that still counts as the last written: go back explicitly.
    bool ok = writedirectories(in, file, out, images) && TIFFSetDirectory(out, 0);
    // One walk forward writes the arrays and finds where each directory is.
    const size_t count = images.size();
    std::vector<uint64_t> offsets;
    for (size_t i = 0; ok && i < count; i++) {
        ok = (i == 0 || TIFFReadDirectory(out)) && TIFFForceStrileArrayWriting(out);
        offsets.push_back(TIFFCurrentDirOffset(out));
    }
    for (size_t i = count; ok && i-- > 0;)
        ok = selectdirectory(out, offsets[i]) && writespool(out, *images[i].tiles) &&
             TIFFForceStrileArrayWriting(out);
    if (!ok)
        report(outname, msg_refused);
    return ok;
}

}  // namespace quorbel
