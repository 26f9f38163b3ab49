#include "bands.h"

#include <sched.h>

#include <algorithm>

#include "codecs.h"
#include "memory.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr uint64_t bandtarget = mib;
constexpr uint64_t bandstripcap = 1024;  // strips of all planes in one band
// Bands in flight per worker: enough that one slow band, or a worker the
// system puts aside, does not hold up the others behind it in order.
constexpr unsigned bandsperthread = 4;
// Bands made in parts are shared by the workers: as many parts in flight
// as bands would give, and two bands more, for the one being written and
// the one being read.
constexpr uint64_t sharedbandsmore = 2;

// The bands between the reader and the writer for `threads` workers.
unsigned inflightfor(const outputplan &p, unsigned threads) {
    if (threads <= 1)
        return 1;
    if (p.raw)
        return threads + 2;
    const uint64_t alone = uint64_t{threads} * bandsperthread;
    const uint64_t shared = ceildiv(alone, p.bandparts()) + sharedbandsmore;
    return static_cast<unsigned>(std::min(alone, shared));
}

}  // namespace

void choosebands(outputplan &p) {
    if (p.tiled) {  // a band is one row of tiles
        p.bandblocks = 1;
        p.bands = p.blocksdown;
        return;
    }
    const uint64_t strip = std::max<uint64_t>(mul(p.blockbytes(p.blockrows), p.planes), 1);
    uint64_t strips = std::max<uint64_t>(ceildiv(bandtarget, strip), 1);
    strips = std::min(strips, std::max<uint64_t>(bandstripcap / p.planes, 1));
    strips = std::min(strips, std::max<uint64_t>(p.blocksdown, 1));
    p.bandblocks = static_cast<uint32_t>(strips);
    p.bands = ceildiv(p.blocksdown, p.bandblocks);
}

unsigned availablecpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

unsigned askedthreads(const settings &opts) {
    return opts.threads ? opts.threads : availablecpus();
}

void choosethreads(TIFF *in, const settings &opts, outputplan &p) {
    unsigned asked = askedthreads(opts);
    const unsigned keepup = codecof(p.opts.compression).keepup;
    if (!opts.threads && keepup)
        asked = std::min(asked, keepup);
    if (opts.threadshare)
        asked = std::min(asked, opts.threadshare);
    auto settle = [&](unsigned threads) {
        p.threads = threads;
        p.inflight = inflightfor(p, threads);
        p.memory = estimatememory(in, p);
    };
    // No more workers than parts to make.
    const uint64_t parts = mul(p.bands, p.bandparts());
    settle(static_cast<unsigned>(std::max<uint64_t>(std::min<uint64_t>(asked, parts), 1)));
    while (p.threads > 1 && p.memory.total() > opts.memorylimit)
        settle(p.threads - 1);
}

}  // namespace quorbel
