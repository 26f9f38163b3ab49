// A worker: makes a band's strips from its rows of indices, expanding each
// row through the palette and encoding each strip with libtiff's codec.
// Its encoders are set up before any thread starts, since they take their
// fields from the input handle, which the reader then uses alone.
#ifndef QUORBEL_WORKER_H
#define QUORBEL_WORKER_H

#include <tiffio.h>

#include <memory>
#include <vector>

#include "band.h"
#include "expand.h"
#include "maskbits.h"
#include "plan.h"
#include "blockencoder.h"
#include "tiles.h"

namespace quorbel {

class worker {
public:
    worker(const outputplan &plan, const palette &pal)
        : plan_(plan), pal_(pal), tiles_(plan, pal), masks_(plan) {}

    // Sets up the strip buffers and encoders: status_ok, or after a message
    // status_badoutput when the library refuses the encoders and
    // status_badinput when memory is short.
    int setup(TIFF *in, const char *inname, const char *outname);

    // Makes `b`'s strips; a failure goes into b.status. Memory the system
    // refuses fails the band, not the process.
    void make(band &b);

    // Makes part `part` of plan.bandparts() of `b` (its run of tiles, or
    // its mask image), whose blocks readband made room for: a status, as
    // make puts into b.status.
    int makepart(band &b, uint32_t part);

private:
    template <typename function>
    int guarded(function body);
    int makeband(band &b);
    int makeimage(band &b);
    int makestrip(const band &b, uint32_t strip, std::vector<uint8_t> *planes);

    const outputplan &plan_;
    const palette &pal_;
    const char *inname_ = nullptr;
    std::vector<uint8_t> scratch_[4];
    blockencoder full_, last_;  // for full strips, and the image's last, shorter one
    tilemaker tiles_;           // for tiled output instead
    maskmaker masks_;           // for the mask image, when the output has one
};

}  // namespace quorbel

#endif
