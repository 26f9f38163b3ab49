// The option sets a fuzz input is converted with: its first byte picks
// one, the rest is the input file.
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
    };
    return sets;
}

inline const std::vector<std::string> &optionsfor(unsigned char first) {
    return optionsets()[first % optionsets().size()];
}

}  // namespace fuzzing

#endif
