/*
 * Hands a finished band's blocks to libtiff as raw tiles or strips, so they are stored as the
 * workers made them, without passing through the codec again.
 */
#include "writer.h"

#include "timeline.h"

namespace quorbel {

namespace {

bool writeblocks(TIFF *out, const outputplan &plan, const band &b) {
    for (size_t i = 0; i < b.blocks.size(); i++) {
        const uint32_t block = static_cast<uint32_t>(plan.blocknumber(b.number, i, plan.planes));
        // The library takes the data as writable, but only reads it.
        uint8_t *bytes = const_cast<uint8_t *>(b.blocks[i].data());
        const tmsize_t size = static_cast<tmsize_t>(b.blocks[i].size());
        if ((plan.tiled ? TIFFWriteRawTile(out, block, bytes, size)
                        : TIFFWriteRawStrip(out, block, bytes, size)) < 0)
            return false;
    }
    return true;
}

}  // namespace

bool writeband(TIFF *out, outfile &file, const outputplan &plan, const band &b) {
    const timed writing(timeline::write);
    file.lend(true);
    const bool written = writeblocks(out, plan, b);
    // lend(false) stands first so that the lending ends even when a block was refused; the other
    // order would skip it.
    return file.lend(false) && written;
}

}  // namespace quorbel
