#include "cog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "messages.h"
#include "scratchfile.h"
#include "sizes.h"

namespace quorbel {

namespace {

bool selectdirectory(TIFF *tif, tdir_t number) {
    return TIFFCurrentDirectory(tif) == number || TIFFSetDirectory(tif, number);
}

// Every image's directory, its arrays deferred.
bool writedirectories(TIFF *in, TIFF *out, const std::vector<cogimage> &images) {
    for (const cogimage &image : images) {
        if (image.directory >= 0 && !TIFFSetDirectory(in, static_cast<tdir_t>(image.directory)))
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

tilespool::~tilespool() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool tilespool::open(const char *outname) {
    name = outname;
    fd_ = unnamedtemporary();
    return fd_ >= 0 || reporterror(name, msg_temporary, errno);
}

bool tilespool::seen(const outputplan &plan, const band &b) {
    // A mask image has one plane.
    const std::vector<std::vector<uint8_t>> &blocks = masks_ ? b.maskblocks : b.strips;
    const int planes = masks_ ? 1 : plan.planes;
    // Room for the image's every block at once: the list's memory is
    // counted as exactly that (heldbytes, memory.h), never a doubling.
    if (tiles_.empty())
        tiles_.reserve(static_cast<size_t>(mul(plan.blocksperplane(), planes)));
    for (size_t i = 0; i < blocks.size(); i++) {
        const uint64_t number = plan.blocknumber(b.number, i, planes);
        const std::vector<uint8_t> &bytes = blocks[i];
        if (const int err = writeall(fd_, bytes.data(), bytes.size()))
            return reporterror(name, msg_temporary, err);
        tiles_.push_back({static_cast<uint32_t>(number), size_, bytes.size()});
        size_ += bytes.size();
    }
    return true;
}

bool assemblecog(TIFF *in, TIFF *out, const char *outname, const std::vector<cogimage> &images) {
    // After the last directory is written the handle is on a new, empty
    // one that still counts as the last written: go back explicitly.
    bool ok = writedirectories(in, out, images) && TIFFSetDirectory(out, 0);
    const tdir_t count = static_cast<tdir_t>(images.size());
    for (tdir_t i = 0; ok && i < count; i++)
        ok = selectdirectory(out, i) && TIFFForceStrileArrayWriting(out);
    for (tdir_t i = count; ok && i-- > 0;)
        ok = selectdirectory(out, i) && writespool(out, *images[i].tiles) &&
             TIFFForceStrileArrayWriting(out);
    if (!ok)
        report(outname, msg_refused);
    return ok;
}

}  // namespace quorbel
