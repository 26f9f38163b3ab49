// Small palette TIFFs written through libtiff, with the fields a test needs.
#ifndef QUORBEL_TESTS_FIXTURE_H
#define QUORBEL_TESTS_FIXTURE_H

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

struct colormap {
    std::vector<uint16_t> red, green, blue;  // 256 entries each, or as many as asked
};

// A colormap with 16-bit values that differ per entry and per colour.
colormap wide(size_t entries = 256);
// The same colours as 8-bit values (what a 16-bit map narrows to).
colormap narrow();

struct image {
    uint32_t width = 7;
    uint32_t length = 5;
    std::vector<uint16_t> pixels;  // width * length indices; empty: a pattern
    colormap map = wide();
    bool hascolormap = true;
    bool hasphotometric = true;
    uint16_t photometric = PHOTOMETRIC_PALETTE;
    uint16_t bitspersample = 8;
    uint16_t samplesperpixel = 1;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = 0;
    uint32_t rowsperstrip = 0;  // 0: the library's default
    uint32_t tilewidth = 0;     // nonzero: tiled, with tilelength
    uint32_t tilelength = 0;
    bool bigtiff = false;
    bool bigendian = false;
    std::function<void(TIFF *)> fields;  // extra fields to set
    int pages = 1;                       // further pages repeat the first
    bool directoryfirst = false;         // the directory before the pixels
    int fill = -1;                       // 0..255: every pixel this index, streamed
};

// The indices of the image: its pixels, or a pattern that uses 0 and the
// largest index of its bits per sample.
std::vector<uint16_t> indices(const image &img);

// Fills `img`'s pixels, at its width and length, with bands of indices
// that step every `xstep` columns and `ystep` rows, and a pixel of noise
// where x * y is a multiple of `noise`: regular enough for the slow codecs
// to be quick, with some noise.
void fillbanded(image &img, uint32_t xstep, uint32_t ystep, uint32_t noise);

// Writes `img` to `path`; throws std::runtime_error on failure.
void write(const std::string &path, const image &img);

// Sets `img`'s fields on the current directory of `tif` and writes its
// pixels, for files of pages of several kinds; the caller writes the
// directory.
void writepage(TIFF *tif, const image &img);

// The RGB bytes the tool must produce for `img`, given the colormap values
// after the depth step: each entry's low byte.
std::vector<uint8_t> expected(const image &img, const colormap &effective);

// The map as the depth step leaves it for a 16-bit colormap.
colormap divided(const colormap &map);

// The bytes of a little-endian classic TIFF, for tests that break one: the
// offset of the first directory's entry for `tag` (0 when it has none),
// and 4-byte numbers read and written at an offset.
size_t entryat(const std::string &bytes, uint16_t tag);
uint32_t get32(const std::string &bytes, size_t at);
void put32(std::string &bytes, size_t at, uint32_t value);

// Removes the first directory's entry for `tag`, as a writer that never
// set it leaves the file; false when it has none.
bool dropentry(std::string &bytes, uint16_t tag);

// A palette input the library will not write itself: JPEG, written as
// greyscale with the colormap and relabelled as palette.
void writejpegpalette(const std::string &path, image img);

}  // namespace fixture

#endif
