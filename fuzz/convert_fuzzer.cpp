// libFuzzer target: the whole conversion on arbitrary bytes given as the
// input file, with one of a handful of option sets.
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmdline.h"
#include "convert.h"
#include "optionsets.h"

namespace {

std::string inpath, outpath;

void quiet(const char *, const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TIFFSetErrorHandler(quiet);
    TIFFSetWarningHandler(quiet);
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string stem = std::string(dir) + "/quorbel-fuzz-" + std::to_string(getpid());
    inpath = stem + "-in.tif";
    outpath = stem + "-out.tif";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    FILE *f = std::fopen(inpath.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);

    std::vector<std::string> words = {"quorbel"};
    for (const std::string &o : fuzzing::optionsfor(data[0]))
        words.push_back(o);
    words.push_back(inpath);
    words.push_back(outpath);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    quorbel::commandline cl;
    if (quorbel::parsecommandline(static_cast<int>(words.size()), argv.data(), cl))
        quorbel::convert(cl.input, cl.output, cl.opts);
    unlink(outpath.c_str());
    return 0;
}
