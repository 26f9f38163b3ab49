// Replays the inputs kept in tests/regressions/: each once made the tool
// crash, hang or misbehave. Their first byte picks the options, as for the
// fuzzer; the rest is the input file, or standard input for the sets that
// read it.
#include <gtest/gtest.h>

#include <filesystem>

#include "blocks.h"
#include "harness.h"
#include "optionsets.h"
#include "readback.h"

namespace {

class regressions : public harness::scratch {};

// A successful run's output reads back whole, every directory of it that
// the tool encoded (pages, overviews, masks), with no field a codec does
// not take. An image in strips of three samples also reads back as RGB.
void expectsoundoutput(const std::string &path, bool encodedevery) {
    const harness::rgbimage first = harness::readrgb(path);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    if (first.samplesperpixel == 3 && !TIFFIsTiled(tif)) {
        EXPECT_TRUE(first.ok);
    }
    if (encodedevery) {
        EXPECT_EQ(fuzzing::firstunreadable(path), -1);
    }
    do {
        uint16_t compression = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        if (compression == COMPRESSION_JPEG) {
            EXPECT_EQ(quorbel::directorycount(tif, TIFFTAG_PREDICTOR), -1);
        }
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
}

TEST_F(regressions, replaywithoutcrashorfalsesuccess) {
    const std::filesystem::path dir = QUORBEL_TESTS_DIR "/regressions";
    int replayed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".bin")
            continue;
        const std::string bytes = harness::readfile(entry.path().string());
        ASSERT_FALSE(bytes.empty()) << entry.path();
        SCOPED_TRACE(entry.path().filename().string());
        harness::writefile(in(), bytes.substr(1));
        auto args = fuzzing::optionsfor(static_cast<unsigned char>(bytes[0]));
        harness::runoptions ro;
        if (fuzzing::readsstandardinput(args))
            ro.prefix = {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", in()};
        else
            args.push_back(in());
        args.push_back(out());
        const harness::result r = harness::run(args, ro);
        replayed++;
        EXPECT_TRUE(r.status == 0 || r.status == 254 || r.status == 255) << r.status << r.err;
        EXPECT_EQ(r.err.find("Invalid tag"), std::string::npos) << r.err;
        if (r.status == 0)
            expectsoundoutput(out(), fuzzing::encodeseverydirectory(args));
        else
            EXPECT_FALSE(harness::exists(out()));
        unlink(out().c_str());
    }
    EXPECT_GT(replayed, 0) << "no inputs in " << dir;
}

}  // namespace
