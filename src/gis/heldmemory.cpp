#include "heldmemory.h"

#include <algorithm>

#include "cog.h"
#include "mask.h"
#include "overviews.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr uint64_t spoolentry = sizeof(blockspool::block);  // a spool's list, a block
// Where a tile goes in the output, worked out for every image's at once as
// the Cloud Optimized file is assembled (placetiles, cog.cpp).
constexpr uint64_t placeentry = sizeof(uint64_t);

// The rows of the main image's largest band, which the builder is fed.
uint64_t feedrows(const outputplan &main) {
    return std::min<uint64_t>(main.bandrows(), main.length);
}

}  // namespace

uint64_t threadedheldbytes(const outputplan &main, const overviewplan &o) {
    if (o.built.empty())
        return 0;
    return buildercopybytes(o.method, main.width, main.input.indexbytes, main.maskbits,
                            feedrows(main));
}

uint64_t heldbytes(const outputplan &main, const overviewplan &o, uint64_t input) {
    uint64_t bytes = input;
    if (!o.built.empty())
        bytes = add(bytes, builderbytes(o.method, o.built, main.width, main.input.indexbytes,
                                        main.maskbits, feedrows(main)));
    // An input overview's mask made from the main image's: its rows.
    for (const outputimage &level : o.levels)
        if (level.plan.masknearest)
            bytes = add(bytes, nearestmaskbytes(main, level.plan));
    // Each spool's list holds exactly its image's blocks (blockspool::seen);
    // the mask images' last to the end of the page in either layout.
    uint64_t blocks = main.maskimage ? main.blocksperplane() : 0;
    for (const outputimage &level : o.levels)
        if (level.plan.maskimage)
            blocks = add(blocks, level.plan.blocksperplane());
    if (!main.opts.cog)
        return add(bytes, mul(blocks, spoolentry));
    // The mask images' blocks are also indexed by number as they are placed.
    bytes = add(bytes, mul(blocks, placeentry));
    blocks = add(blocks, mul(main.blocksperplane(), main.planes));
    for (const outputimage &level : o.levels)
        blocks = add(blocks, mul(level.plan.blocksperplane(), level.plan.planes));
    return add(bytes, mul(blocks, spoolentry + placeentry));
}

}  // namespace quorbel
