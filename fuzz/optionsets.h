// The option sets a fuzz input is converted with: its first byte picks
// one, the rest is the input file. A set whose last word is "-" reads the
// input from standard input. Sets are only ever added at the end, so that
// the inputs kept in tests/regressions/ keep the options they were found
// with.
#ifndef QUORBEL_FUZZ_OPTIONSETS_H
#define QUORBEL_FUZZ_OPTIONSETS_H

#include <cstddef>
#include <string>
#include <vector>

namespace fuzzing {

inline const std::vector<std::vector<std::string>> &optionsets() {
    static const std::vector<std::vector<std::string>> sets = {
        {},
        {"-p", "separate"},
        {"-c", "none", "-C", "8"},
        {"-c", "packbits", "-p", "separate", "-C", "16"},
        {"-c", "lzw:2", "-r", "3"},
        {"-c", "lzw:2", "-p", "separate", "-C", "8"},
        {"-c", "zip", "-C", "16"},
        {"-c", "zip:2", "-p", "separate", "-r", "1"},
        {"-c", "jpeg"},
        {"-c", "jpeg:30r", "-p", "separate", "-C", "16"},
        // Strip heights that wrap sizes or round odd, the memory limit,
        // and every codec form with a predictor.
        {"-r", "2145625464"},
        {"-r", "4294967295", "-p", "separate"},
        {"-r", "65535", "-c", "lzw:2"},
        {"-r", "5", "-c", "jpeg:5"},
        {"-r", "17", "-c", "jpeg:90", "-p", "separate"},
        {"-M", "1"},
        {"-M", "1", "-p", "separate", "-c", "zip"},
        {"-c", "lzw:1", "-p", "separate"},
        {"-c", "zip:3"},
        {"-c", "zip:9", "-r", "2"},
        {"-c", "lzw:2", "-r", "1", "-C", "16"},
        // Tiles with the input's overviews or overviews built by nearest or
        // mode, COGs, transparency, every page, Zstandard and LZMA, thread
        // counts, and standard input. The memory limit stays low so that a
        // huge declared size is refused at once rather than worked through.
        {"-t", "16", "-M", "64"},
        {"-t", "32x16", "-c", "zstd", "-p", "separate", "-M", "64"},
        {"-t", "16", "-O", "nearest", "-c", "zstd:2", "-M", "64"},
        {"-t", "16x32", "-O", "mode", "-c", "lzma", "-j", "2", "-M", "64"},
        {"-t", "48", "-O", "mode", "-A", "-c", "zip:2", "-j", "4", "-M", "64"},
        {"--cog", "-M", "64"},
        {"--cog", "-t", "16", "-c", "lzma:2", "-j", "2", "-M", "64"},
        {"--cog", "-t", "32", "-O", "mode", "-A", "-c", "jpeg", "-M", "64"},
        {"--cog", "-t", "16", "-O", "nearest", "-A", "-c", "zstd", "-j", "1", "-M", "64"},
        {"-A", "-M", "64"},
        {"-A", "-c", "jpeg:50", "-p", "separate", "-M", "64"},
        {"-A", "-t", "16", "-c", "lzma:2", "-p", "separate", "-M", "64"},
        {"-a", "-M", "64"},
        {"-a", "-c", "zstd:2", "-j", "2", "-M", "64"},
        {"-a", "-t", "16", "-O", "nearest", "-c", "packbits", "-M", "64"},
        {"-a", "-A", "-c", "jpeg", "-j", "4", "-M", "64"},
        {"-c", "zstd", "-j", "1", "-M", "64"},
        {"-c", "zstd:2", "-r", "3", "-j", "4", "-M", "64"},
        {"-c", "lzma", "-j", "2", "-M", "64"},
        {"-c", "lzma:2", "-p", "separate", "-j", "4", "-M", "4"},
        {"-M", "64", "-"},
        {"-c", "zstd", "-j", "2", "-M", "64", "-"},
        {"-t", "16", "-O", "mode", "-A", "-M", "64", "-"},
        {"--cog", "-t", "16", "-c", "lzma", "-M", "64", "-"},
        {"-a", "-c", "lzw:2", "-j", "4", "-M", "2", "-"},
        // Deflate under the standard code.
        {"-c", "deflate:2", "-t", "16", "-O", "mode", "-M", "64"},
        {"-c", "deflate", "-p", "separate", "-r", "1", "-M", "64"},
        // WebP, lossy and lossless, with its own alpha, in strips, tiles
        // and COGs, and its refused separate layout.
        {"-c", "webp", "-M", "64"},
        {"-c", "webp:lossless", "-A", "-t", "16", "-O", "mode", "-j", "2", "-M", "64"},
        {"--cog", "-t", "16", "-A", "-c", "webp:10", "-M", "64"},
        {"-a", "-c", "webp:lossless", "-r", "3", "-j", "4", "-M", "64"},
        {"-c", "webp:90", "-p", "separate", "-M", "64"},
        // Several files into a directory (-d), the fuzzed one among small
        // good ones (see isbatch), in each place of the order, at budgets
        // of threads and memory that make files wait for one another.
        {"-d", "@dir", "@input", "@good1"},
        {"-c", "zstd", "-j", "3", "-M", "64", "-d", "@dir", "@good1", "@input", "@good2"},
        {"-a", "-c", "lzw:2", "-j", "2", "-M", "48", "-d", "@dir", "@good2", "@good1", "@input"},
        {"--cog", "-t", "16", "-A", "-c", "webp:lossless", "-M", "64", "-d", "@dir", "@input",
         "@good2"},
        {"-q", "-t", "16", "-O", "mode", "-c", "deflate:2", "-j", "1", "-M", "64", "-d", "@dir",
         "@good1", "@input"},
        {"-p", "separate", "-c", "packbits", "-j", "4", "-M", "32", "-d", "@dir", "@input",
         "@good2", "@good1"},
    };
    return sets;
}

// Whether `set` reads the input from standard input: its last word is the
// input's name "-", and only the output's name follows it.
inline bool readsstandardinput(const std::vector<std::string> &set) {
    return !set.empty() && set.back() == "-";
}

// Whether every directory of a successful output of `set` is one the tool
// encoded (image, overviews, mask), so that it must decode. With -a, pages
// of other kinds are copied as they are: their blocks are the input's, and
// decode no better than the input's did.
inline bool encodeseverydirectory(const std::vector<std::string> &set) {
    for (const std::string &word : set)
        if (word == "-a")
            return false;
    return true;
}

inline const std::vector<std::string> &optionsfor(unsigned char first) {
    return optionsets()[first % optionsets().size()];
}

// Whether `set` converts several files into a directory with -d. Its
// words "@dir", "@input" and "@good1", "@good2" stand for the directory,
// the input and small good files (goodfiles.h), which must convert, each
// to the bytes its own run with the same options makes, whatever the
// input does.
inline bool isbatch(const std::vector<std::string> &set) {
    for (const std::string &word : set)
        if (word == "@dir")
            return true;
    return false;
}

// Whether `word` stands for the N-th good file (from 1); N, or 0.
inline size_t goodnumber(const std::string &word) {
    return word.size() == 6 && word.compare(0, 5, "@good") == 0 && word[5] >= '1' && word[5] <= '9'
               ? static_cast<size_t>(word[5] - '0')
               : 0;
}

// The names a batch set's words stand for.
struct batchnames {
    std::string dir, input;
    std::vector<std::string> good;  // good[0] is "@good1"
};

// The command line's words of a batch set, without the program's name.
inline std::vector<std::string> batchwords(const std::vector<std::string> &set,
                                           const batchnames &names) {
    std::vector<std::string> words;
    for (const std::string &word : set) {
        const size_t good = goodnumber(word);
        words.push_back(word == "@dir"     ? names.dir
                        : word == "@input" ? names.input
                        : good != 0        ? names.good.at(good - 1)
                                           : word);
    }
    return words;
}

// The good files a batch set converts, as indices into batchnames::good.
inline std::vector<size_t> goodfilesof(const std::vector<std::string> &set) {
    std::vector<size_t> good;
    for (const std::string &word : set)
        if (goodnumber(word) != 0)
            good.push_back(goodnumber(word) - 1);
    return good;
}

// A batch set's options for a run of one of its files alone: the set
// without -d, its directory and its files; the input and output follow.
inline std::vector<std::string> aloneoptions(const std::vector<std::string> &set) {
    std::vector<std::string> words;
    for (const std::string &word : set)
        if (word != "-d" && word != "@dir" && word != "@input" && goodnumber(word) == 0)
            words.push_back(word);
    return words;
}

}  // namespace fuzzing

#endif
