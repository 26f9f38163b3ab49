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
    };
    return sets;
}

inline const std::vector<std::string> &optionsfor(unsigned char first) {
    return optionsets()[first % optionsets().size()];
}

}  // namespace fuzzing

#endif
