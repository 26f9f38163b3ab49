// The conversion settings: filled by the command line, then read by the
// conversion. settlecompression settles `compression`, `photometric` and
// `samples`, the colormap-depth step settles `colormapbits`, and with -d
// the batch sets each file's `threadshare`.
#ifndef QUORBEL_SETTINGS_H
#define QUORBEL_SETTINGS_H

#include <cstdint>

namespace quorbel {

// The most threads -j takes, and so the most files a batch converts at once.
constexpr unsigned maxthreads = 1024;

// --cog's tiles without -t: so many pixels a side.
constexpr uint32_t cogtile = 512;

// -M's default where no cgroup allows less (allocation.h).
constexpr uint64_t memorylimitalone = uint64_t{2048} << 20;

constexpr uint16_t nocompression = 0xFFFF;  // no -c: keep the input's

struct settings {
    uint16_t compression = nocompression;
    uint16_t predictor = 0;                   // 0 leaves Predictor unset
    int quality = 75;                         // JPEG or lossy WebP quality
    bool lossless = false;                    // WebP: lossless rather than at `quality`
    int jpegcolormode = 1;                    // JPEGCOLORMODE_RGB; 0 is JPEGCOLORMODE_RAW
    int planarconfig = 1;                     // PLANARCONFIG_CONTIG or PLANARCONFIG_SEPARATE
    int32_t rowsperstrip = -1;                // below 1: the library's default
    int colormapbits = -1;                    // -1 inspect, 16 rescale, anything else as is
    int photometric = 2;                      // PHOTOMETRIC_RGB, or PHOTOMETRIC_YCBCR for JPEG
    uint64_t memorylimit = memorylimitalone;  // bytes of buffers a run may take (-M, MiB)
    unsigned threads = 0;                     // -j; 0: as many as the CPUs the process may use
    unsigned threadshare = 0;   // with -d, the most this file's share of -j allows; 0: no cap
    bool quiet = false;         // -q: no progress line, even on a terminal
    bool skipexisting = false;  // -n: an input whose output exists is left alone
    bool sync = true;           // the output's data and name on disk before success; --no-sync
    uint32_t tilewidth = 0;     // -t; 0: strips
    uint32_t tilelength = 0;
    int overviews = 0;      // -O: overviews_input, overviews_nearest or overviews_mode
    bool cog = false;       // --cog: the Cloud Optimized GeoTIFF layout
    bool allpages = false;  // -a: every page of the input, not the first alone
    bool alpha = false;     // -A: the input's transparency as alpha, or as a mask with JPEG
    int samples = 3;        // settled: 4 (RGBA) with -A unless JPEG, else 3
                            // (WebP's alpha is in its own stream)
};

// The output's planes: a plane per sample with -p separate, else one; and
// the samples each plane holds. Settled values (`samples`).
inline int planesof(const settings &opts) {
    return opts.planarconfig == 2 ? opts.samples : 1;  // PLANARCONFIG_SEPARATE
}
inline int samplesperplane(const settings &opts) {
    return opts.planarconfig == 2 ? 1 : opts.samples;
}

// Where the overviews of tiled output come from: the input's own, or
// built from the full-resolution indices.
constexpr int overviews_input = 0;
constexpr int overviews_nearest = 1;
constexpr int overviews_mode = 2;

// Exit statuses of a run.
constexpr int status_ok = 0;
constexpr int status_badinput = -1;   // misuse, unsuitable or unreadable input
constexpr int status_badoutput = -2;  // output not created, not written or the input itself

}  // namespace quorbel

#endif
