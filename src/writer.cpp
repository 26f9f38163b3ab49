/*
 * Puts one band of already encoded data into the output as raw tiles or strips, with the file lent
 * to the library for just that time.
 */
#include "writer.h"

#include "timeline.h"
#include "tiles.h"

namespace quorbel {

namespace {

bool writestrips(TIFF *out, const outputplan &plan, const band &b) {
    const uint64_t first = b.number * plan.bandstrips;
    for (size_t i = 0; i < b.strips.size(); i++) {
        // The planes of one strip lie side by side in the band, but whole planes follow each other
        // in the file. With 3 planes of 10 strips and first 6, entry 4 is strip 7 of plane 1,
        // number 17.
        const uint64_t strip = first + i / plan.planes;
        const uint64_t plane = i % plan.planes;
        const std::vector<uint8_t> &bytes = b.strips[i];
        // The library takes the data as writable, but only reads it.
        if (TIFFWriteRawStrip(out, static_cast<uint32_t>(strip + plane * plan.stripsperplane),
                              const_cast<uint8_t *>(bytes.data()),
                              static_cast<tmsize_t>(bytes.size())) < 0)
            return false;
    }
    return true;
}

}  // namespace

bool writeband(TIFF *out, outfile &file, const outputplan &plan, const band &b) {
    const timed writing(timeline::write);
    file.lend(true);
    const bool written = plan.tiled ? writetiles(out, plan, b) : writestrips(out, plan, b);
    // lend(false) stands first so that it runs after a failed write too.
    return file.lend(false) && written;
}

}  // namespace quorbel
