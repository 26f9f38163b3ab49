// Writes the fuzzer's seed corpus: small palette TIFFs of many kinds from
// the tests' fixture builder, each behind an option-set byte.
#include <fstream>
#include <iostream>
#include <sstream>

#include "fixture.h"
#include "optionsets.h"

namespace fuzzing {

// Rewrites the inline value (patch) or the count (patchcount) of `tag` in
// the first directory of a little-endian classic TIFF.
void patch(std::string &b, uint16_t tag, uint16_t value) {
    if (const size_t at = fixture::entryat(b, tag))
        fixture::put32(b, at + 8, (fixture::get32(b, at + 8) & 0xFFFF0000u) | value);
}

void patchcount(std::string &b, uint16_t tag, uint32_t count) {
    if (const size_t at = fixture::entryat(b, tag))
        fixture::put32(b, at + 4, count);
}

}  // namespace fuzzing

namespace {

std::string bytesof(const fixture::image &img, const std::string &scratch) {
    fixture::write(scratch, img);
    std::ifstream f(scratch, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::cerr << "usage: mkcorpus directory\n";
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<fixture::image> seeds;
    fixture::image base;
    base.width = 11;
    base.length = 6;
    base.rowsperstrip = 2;
    seeds.push_back(base);
    for (uint16_t c : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
        fixture::image img = base;
        img.compression = c;
        seeds.push_back(img);
    }
    fixture::image tiled = base;
    tiled.width = 20;
    tiled.length = 18;
    tiled.tilewidth = tiled.tilelength = 16;
    seeds.push_back(tiled);
    fixture::image narrow = base;
    narrow.map = fixture::narrow();
    seeds.push_back(narrow);
    fixture::image pages = base;
    pages.pages = 2;
    seeds.push_back(pages);
    fixture::image big = base;
    big.bigtiff = true;
    seeds.push_back(big);
    fixture::image first = base;
    first.directoryfirst = true;
    seeds.push_back(first);
    for (uint16_t c : {COMPRESSION_LZMA, COMPRESSION_ZSTD, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
        fixture::image img = base;
        img.compression = c;
        img.predictor = PREDICTOR_HORIZONTAL;
        seeds.push_back(img);
        img.tilewidth = img.tilelength = 16;
        img.width = 20;
        img.length = 18;
        img.bigtiff = c == COMPRESSION_ADOBE_DEFLATE;
        seeds.push_back(img);
    }
    fixture::image endian = base;
    endian.bigendian = true;
    seeds.push_back(endian);
    endian.bigtiff = true;
    endian.compression = COMPRESSION_ADOBE_DEFLATE;
    seeds.push_back(endian);
    fixture::image fields = base;
    fields.fields = [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 4, 4);
        TIFFSetField(tif, TIFFTAG_YCBCRPOSITIONING, 2);
    };
    seeds.push_back(fields);
    fixture::image alpha = base;
    alpha.samplesperpixel = 2;
    seeds.push_back(alpha);
    fixture::image shortstrips = base;
    shortstrips.rowsperstrip = 1;
    seeds.push_back(shortstrips);

    const std::string scratch = dir + "/.scratch.tif";
    std::vector<std::string> files;
    for (const fixture::image &img : seeds)
        files.push_back(bytesof(img, scratch));
    // JPEG, which the library writes only for greyscale, and old-style
    // JPEG, which it only reads: both relabelled as palette images.
    fixture::image jpeg = base;
    jpeg.width = 24;
    jpeg.length = 16;
    jpeg.rowsperstrip = 8;
    jpeg.compression = COMPRESSION_JPEG;
    jpeg.photometric = PHOTOMETRIC_MINISBLACK;
    std::string bytes = bytesof(jpeg, scratch);
    fuzzing::patch(bytes, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    files.push_back(bytes);
    fuzzing::patch(bytes, TIFFTAG_COMPRESSION, COMPRESSION_OJPEG);
    files.push_back(bytes);
    // A strip table one entry short.
    bytes = bytesof(shortstrips, scratch);
    fuzzing::patchcount(bytes, TIFFTAG_STRIPOFFSETS, 5);
    files.push_back(bytes);

    int n = 0;
    for (const std::string &tiff : files) {
        for (size_t set = 0; set < fuzzing::optionsets().size(); set += 3) {
            std::ofstream out(dir + "/seed" + std::to_string(n++), std::ios::binary);
            out.put(static_cast<char>((set + n % 3) % fuzzing::optionsets().size()));
            out << tiff;
        }
    }
    std::remove(scratch.c_str());
    return 0;
}
