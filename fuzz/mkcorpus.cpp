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

std::string contents(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string bytesof(const fixture::image &img, const std::string &scratch) {
    fixture::write(scratch, img);
    return contents(scratch);
}

// The bytes of a file whose directories are `chain`, in order: an image
// and its overviews and masks as GDAL writes them, or pages of any kind.
std::string bytesofchain(const std::vector<fixture::image> &chain, const std::string &scratch) {
    TIFF *tif = TIFFOpen(scratch.c_str(), "w");
    if (!tif)
        return {};
    for (const fixture::image &img : chain) {
        fixture::writepage(tif, img);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return contents(scratch);
}

// `img` as a directory of kind `subfiletype` (an overview or a mask).
fixture::image kind(fixture::image img, uint32_t subfiletype) {
    img.fields = [subfiletype](TIFF *tif) { TIFFSetField(tif, TIFFTAG_SUBFILETYPE, subfiletype); };
    return img;
}

// The mask GDAL writes for `img`: a bit a pixel, in its strips or tiles.
fixture::image maskof(fixture::image img) {
    img.bitspersample = 1;
    img.photometric = PHOTOMETRIC_MASK;
    img.hascolormap = false;
    img.compression = COMPRESSION_ADOBE_DEFLATE;
    return kind(img, FILETYPE_MASK);
}

fixture::image halved(fixture::image img) {
    img.width = (img.width + 1) / 2;
    img.length = (img.length + 1) / 2;
    return kind(img, FILETYPE_REDUCEDIMAGE);
}

// The files with several directories: overviews, masks, nodata, and pages
// the tool converts or copies.
std::vector<std::string> chains(const fixture::image &base, const std::string &scratch) {
    fixture::image tiled = base;
    tiled.width = 40;
    tiled.length = 36;
    tiled.tilewidth = tiled.tilelength = 16;
    tiled.compression = COMPRESSION_LZW;
    const fixture::image half = halved(tiled), quarter = halved(half);
    fixture::image nodata = base;
    nodata.fields = [](TIFF *tif) {
        static const TIFFFieldInfo info = {42113,        -1, -1, TIFF_ASCII,
                                           FIELD_CUSTOM, 1,  0,  const_cast<char *>("GDAL_NODATA")};
        TIFFMergeFieldInfo(tif, &info, 1);
        TIFFSetField(tif, 42113, "3");
    };
    fixture::image rgb = base;
    rgb.samplesperpixel = 3;
    rgb.photometric = PHOTOMETRIC_RGB;
    rgb.hascolormap = false;
    fixture::image grey = base;
    grey.bitspersample = 1;
    grey.photometric = PHOTOMETRIC_MINISBLACK;
    grey.hascolormap = false;
    fixture::image nodatatiled = nodata;
    nodatatiled.width = tiled.width;
    nodatatiled.length = tiled.length;
    nodatatiled.tilewidth = nodatatiled.tilelength = 16;
    const std::vector<std::vector<fixture::image>> files = {
        {tiled, half, quarter},
        {base, maskof(base)},
        {tiled, maskof(tiled), half, maskof(half)},
        {nodata},
        {nodatatiled, maskof(nodatatiled)},
        {base, rgb, grey, tiled},
        {tiled, half, base, maskof(base)},
    };
    std::vector<std::string> bytes;
    for (const auto &chain : files)
        bytes.push_back(bytesofchain(chain, scratch));
    return bytes;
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
    for (uint16_t c :
         {COMPRESSION_LZMA, COMPRESSION_ZSTD, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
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
    for (const std::string &chain : chains(base, scratch))
        files.push_back(chain);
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
