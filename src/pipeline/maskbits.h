// The transparency the bands carry: the reader hands on the rows of the
// input's mask bits beside the indices, and each worker packs the bits of
// the output's mask image, 1 where a pixel is opaque, and encodes its
// blocks.
#ifndef QUORBEL_MASKBITS_H
#define QUORBEL_MASKBITS_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "band.h"
#include "plan.h"
#include "blockencoder.h"

namespace quorbel {

// Reads rows `first` to `first + count` of the mask file into `bits`.
bool readmaskrows(int fd, const outputplan &plan, uint32_t first, uint32_t count, uint8_t *bits);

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
    blockencoder full_, last_;  // for full strips or tiles, and the last, shorter strip
};

}  // namespace quorbel

#endif
