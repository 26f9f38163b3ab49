// Replays the inputs kept in tests/regressions/: each once made the tool
// crash, hang or misbehave. Their first byte picks the options, as for the
// fuzzer; the rest is the input file.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "optionsets.h"

namespace {

class regressions : public harness::scratch {};

TEST_F(regressions, replaywithoutcrashorfalsesuccess) {
    const std::filesystem::path dir = QUORBEL_TESTS_DIR "/regressions";
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".bin")
            continue;
        const std::string bytes = harness::readfile(entry.path().string());
        if (bytes.empty())
            continue;
        harness::writefile(path("in.tif"), bytes.substr(1));
        auto args = fuzzing::optionsfor(static_cast<unsigned char>(bytes[0]));
        args.push_back(path("in.tif"));
        args.push_back(path("out.tif"));
        const harness::result r = harness::run(args);
        EXPECT_LT(r.status, 128) << entry.path() << " ended by a signal\n" << r.err;
        if (r.status == 0) {
            EXPECT_TRUE(harness::readrgb(path("out.tif")).ok) << entry.path();
        }
    }
}

}  // namespace
