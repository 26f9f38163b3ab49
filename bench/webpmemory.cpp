// What libtiff's WebP codec takes in memory to encode one block, beside
// the block itself: webpmemory prints, for blocks of several sizes, both
// modes and 3 or 4 samples, the peak resident size an encode adds, in
// KiB and in bytes per pixel. Each encode runs in a child of its own,
// which clears its peak (/proc/self/clear_refs) once the block is made,
// so the figure is the encoder's alone: libwebp's picture and state and
// the library's copy of the block. The memory estimate's WebP figures
// (src/memory.cpp) come from this table.
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct block {
    uint32_t width, length;
    bool tiled;
};

struct mode {
    const char *name;
    int level;
    bool lossless;
};

// The resident size and its peak, in KiB.
long statuskib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, std::strlen(field), field) == 0)
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

// Class-map pixels: twelve colours in rectangles, with a pixel of noise
// in every 64 so the lossless palette search sees some variety; or noise.
void paint(std::vector<uint8_t> &pixels, const block &b, int samples, bool noise) {
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < b.length; y++)
        for (uint32_t x = 0; x < b.width; x++) {
            seed = seed * 1103515245 + 12345;
            const uint32_t cls = ((x / 97) * 31 + (y / 83) * 17) % 12;
            uint8_t *p = &pixels[(uint64_t{y} * b.width + x) * samples];
            for (int s = 0; s < samples; s++)
                p[s] = noise ? static_cast<uint8_t>(seed >> (8 + 3 * s))
                             : static_cast<uint8_t>(cls * (37 + 50 * s));
            if (samples == 4)
                p[3] = noise || (x + y) % 7 ? 255 : 0;
        }
}

// In the child: the peak an encode adds, in KiB, or -1.
long encodepeak(const block &b, const mode &m, int samples, bool noise) {
    std::vector<uint8_t> pixels(uint64_t{b.width} * b.length * samples);
    paint(pixels, b, samples, noise);
    char name[] = "/tmp/webpmemoryXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return -1;
    close(fd);
    TIFF *tif = TIFFOpen(name, "w");
    unlink(name);
    if (!tif)
        return -1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, b.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, b.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (samples == 4) {
        const uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, alpha);
    }
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
    TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, m.lossless ? 1 : 0);
    TIFFSetField(tif, TIFFTAG_WEBP_LEVEL, m.level);
    if (b.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, b.width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, b.length);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, b.length);
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statuskib("VmRSS:");
    const tmsize_t n = static_cast<tmsize_t>(pixels.size());
    const bool written = (b.tiled ? TIFFWriteEncodedTile(tif, 0, pixels.data(), n)
                                  : TIFFWriteEncodedStrip(tif, 0, pixels.data(), n)) >= 0;
    const long peak = statuskib("VmHWM:");
    TIFFClose(tif);
    return written ? peak - before : -1;
}

long measure(const block &b, const mode &m, int samples, bool noise) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const long kib = encodepeak(b, m, samples, noise);
        if (write(fds[1], &kib, sizeof kib) != sizeof kib)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long kib = -1;
    if (read(fds[0], &kib, sizeof kib) != sizeof kib)
        kib = -1;
    close(fds[0]);
    int status;
    waitpid(child, &status, 0);
    return kib;
}

}  // namespace

int main() {
    const block blocks[] = {{256, 256, true},    {512, 512, true},     {1024, 1024, true},
                            {2048, 2048, true},  {4096, 4096, true},   {12000, 32, false},
                            {16000, 16, false}, {3000, 96, false}};
    const mode modes[] = {{"lossy 75", 75, false}, {"lossy 100", 100, false},
                          {"lossless", 75, true}};
    std::printf("| mode | block | samples | content | KiB added | bytes a pixel |\n"
                "|---|---|---|---|---|---|\n");
    for (const mode &m : modes)
        for (const block &b : blocks)
            for (int samples : {3, 4})
                for (bool noise : {false, true}) {
                    const long kib = measure(b, m, samples, noise);
                    const double pixels = double(b.width) * b.length;
                    std::printf("| %s | %u x %u %s | %d | %s | %ld | %.2f |\n", m.name, b.width,
                                b.length, b.tiled ? "tile" : "strip", samples,
                                noise ? "noise" : "classes", kib, kib * 1024.0 / pixels);
                    std::fflush(stdout);
                }
    return 0;
}
