// The floor under a lossless WebP COG: libwebp's own encoding of the same
// tiles on every core, with no TIFF in the timed part. webpfloor reads
// every tile of every image (not the mask images) of an uncompressed,
// tiled file, such as `quorbel --cog -c none` makes from the input, into
// memory; then encodes them all losslessly at libwebp's effort 75, as the
// tool asks of libtiff's codec, on THREADS threads that take the next tile
// as each is done, RUNS times. It prints the median seconds of a run, the
// tiles and the bytes encoded, so that the bytes can be held against the
// tool's own output of the same tiles.
//
//     webpfloor FILE THREADS RUNS
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int effort = 75;  // the tool's lossless level

struct tile {
    uint32_t width, length;
    int samples;
    std::vector<uint8_t> pixels;
};

// Every tile of every image but the mask images, decoded; false when the
// file is not a tiled 8-bit RGB or RGBA image with its samples together.
bool readtiles(const char *path, std::vector<tile> &tiles) {
    TIFF *tif = TIFFOpen(path, "r");
    if (!tif)
        return false;
    bool ok = true;
    do {
        uint32_t subfile = 0, width = 0, length = 0;
        uint16_t samples = 0, bits = 0, config = PLANARCONFIG_CONTIG;
        TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &subfile);
        if (subfile & FILETYPE_MASK)
            continue;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &length);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &config);
        if (!TIFFIsTiled(tif) || bits != 8 || (samples != 3 && samples != 4) ||
            config != PLANARCONFIG_CONTIG) {
            ok = false;
            break;
        }
        const tmsize_t bytes = TIFFTileSize(tif);
        for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); t++) {
            tile made{width, length, samples, std::vector<uint8_t>(static_cast<size_t>(bytes))};
            if (TIFFReadEncodedTile(tif, t, made.pixels.data(), bytes) != bytes) {
                ok = false;
                break;
            }
            tiles.push_back(std::move(made));
        }
    } while (ok && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return ok && !tiles.empty();
}

// One tile encoded losslessly: its bytes, or 0 when libwebp refuses it.
size_t encode(const tile &t) {
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        return 0;
    config.lossless = 1;
    config.quality = effort;
    picture.use_argb = 1;
    picture.width = static_cast<int>(t.width);
    picture.height = static_cast<int>(t.length);
    WebPMemoryWriter written;
    WebPMemoryWriterInit(&written);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &written;
    const int stride = static_cast<int>(t.width) * t.samples;
    const int imported = t.samples == 4 ? WebPPictureImportRGBA(&picture, t.pixels.data(), stride)
                                        : WebPPictureImportRGB(&picture, t.pixels.data(), stride);
    const size_t bytes = imported && WebPEncode(&config, &picture) ? written.size : 0;
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&written);
    return bytes;
}

// Every tile on `threads` threads: the seconds, and the bytes into `bytes`
// (0 when a tile was refused).
double encodeall(const std::vector<tile> &tiles, unsigned threads, uint64_t &bytes) {
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> refused{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (unsigned i = 0; i < threads; i++)
        team.emplace_back([&] {
            for (size_t t = next++; t < tiles.size(); t = next++) {
                const size_t made = encode(tiles[t]);
                if (made == 0)
                    refused = true;
                total += made;
            }
        });
    for (std::thread &t : team)
        t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    bytes = refused ? 0 : total.load();
    return took.count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: webpfloor FILE THREADS RUNS\n");
        return 2;
    }
    const unsigned threads = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));
    const int runs = std::max(1, std::atoi(argv[3]));
    std::vector<tile> tiles;
    if (!readtiles(argv[1], tiles)) {
        std::fprintf(stderr, "webpfloor: %s: not a tiled 8-bit RGB or RGBA file\n", argv[1]);
        return 1;
    }
    std::vector<double> seconds;
    uint64_t bytes = 0;
    for (int r = 0; r < runs; r++)
        seconds.push_back(encodeall(tiles, threads, bytes));
    if (bytes == 0) {
        std::fprintf(stderr, "webpfloor: libwebp refused a tile\n");
        return 1;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%.4f s %zu tiles %llu bytes\n", seconds[seconds.size() / 2], tiles.size(),
                static_cast<unsigned long long>(bytes));
    return 0;
}
