// Writes the fuzzer's seed corpus: small palette TIFFs of many kinds from
// the tests' fixture builder, each behind an option-set byte.
#include <fstream>
#include <iostream>
#include <sstream>

#include "fixture.h"
#include "optionsets.h"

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

    const std::string scratch = dir + "/.scratch.tif";
    int n = 0;
    for (const fixture::image &img : seeds) {
        const std::string tiff = bytesof(img, scratch);
        for (size_t set = 0; set < fuzzing::optionsets().size(); set += 3) {
            std::ofstream out(dir + "/seed" + std::to_string(n++), std::ios::binary);
            out.put(static_cast<char>(set + n % 3));
            out << tiff;
        }
    }
    std::remove(scratch.c_str());
    return 0;
}
