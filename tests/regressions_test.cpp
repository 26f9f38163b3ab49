// Replays the inputs kept in tests/regressions/: each once made the tool
// crash, hang or misbehave. Their first byte picks the options, as for the
// fuzzer; the rest is the input file, or standard input for the sets that
// read it. The sets that convert into a directory run as the fuzzer runs
// them, beside its good files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "blocks.h"
#include "goodfiles.h"
#include "harness.h"
#include "optionsets.h"
#include "readback.h"

namespace {

class regressions : public harness::scratch {
protected:
    // Runs `set` on in(): into out(), or, for a batch set, into the folder
    // batchdir() beside the good files, written here once.
    harness::result runset(std::vector<std::string> set) {
        harness::runoptions ro;
        if (!fuzzing::isbatch(set)) {
            if (fuzzing::readsstandardinput(set))
                ro.prefix = {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", in()};
            else
                set.push_back(in());
            set.push_back(out());
            return harness::run(set, ro);
        }
        if (goods.empty())
            for (const fixture::image &img : fuzzing::goodimages()) {
                goods.push_back(path("good" + std::to_string(goods.size() + 1) + ".tif"));
                fixture::write(goods.back(), img);
            }
        std::filesystem::remove_all(batchdir());
        EXPECT_EQ(::mkdir(batchdir().c_str(), 0755), 0);
        return harness::run(
            harness::withcoderoom(fuzzing::batchwords(set, {batchdir(), in(), goods})));
    }
    std::string batchdir() const { return path("batch"); }
    // Where a batch set puts the output of `input`.
    std::string batchout(const std::string &input) const {
        return batchdir() + "/" + std::filesystem::path(input).filename().string();
    }
    std::vector<std::string> goods;
};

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
        const auto &set = fuzzing::optionsfor(static_cast<unsigned char>(bytes[0]));
        const harness::result r = runset(set);
        replayed++;
        EXPECT_TRUE(r.status == 0 || r.status == 254 || r.status == 255) << r.status << r.err;
        EXPECT_EQ(r.err.find("Invalid tag"), std::string::npos) << r.err;
        const std::string output = fuzzing::isbatch(set) ? batchout(in()) : out();
        if (r.status == 0)
            expectsoundoutput(output, fuzzing::encodeseverydirectory(set));
        else
            EXPECT_FALSE(harness::exists(output));
        for (size_t g : fuzzing::isbatch(set) ? fuzzing::goodfilesof(set) : std::vector<size_t>{})
            expectsoundoutput(batchout(goods[g]), fuzzing::encodeseverydirectory(set));
        unlink(out().c_str());
    }
    EXPECT_GT(replayed, 0) << "no inputs in " << dir;
}

// The fuzzer's sets that convert into a directory are valid and convert
// their good files, each to the bytes of its own run, beside an input
// that converts and beside one refused, which leaves no output of its own
// and nothing else behind.
TEST_F(regressions, everybatchsetconvertsitsgoodfilesbesideanyinput) {
    fixture::image img;
    img.width = 13;
    img.length = 9;
    img.rowsperstrip = 3;
    fixture::write(in(), img);
    const std::string sound = harness::readfile(in());
    std::string broken = sound;  // a strip table one entry short
    fixture::put32(broken, fixture::entryat(broken, TIFFTAG_STRIPOFFSETS) + 4, 2);
    int sets = 0;
    for (const std::vector<std::string> &set : fuzzing::optionsets()) {
        if (!fuzzing::isbatch(set))
            continue;
        sets++;
        SCOPED_TRACE(::testing::PrintToString(set));
        const std::vector<size_t> good = fuzzing::goodfilesof(set);
        ASSERT_FALSE(good.empty());
        for (const bool converts : {true, false}) {
            harness::writefile(in(), converts ? sound : broken);
            const harness::result r = runset(set);
            EXPECT_EQ(r.status, converts ? 0 : 255) << r.err;
            std::vector<std::string> want;
            for (size_t g : good)
                want.push_back(std::filesystem::path(goods[g]).filename().string());
            if (converts) {
                want.push_back("in.tif");
                expectsoundoutput(batchout(in()), fuzzing::encodeseverydirectory(set));
            }
            std::sort(want.begin(), want.end());
            EXPECT_EQ(harness::listdir(batchdir()), want);
            for (size_t g : good) {
                std::vector<std::string> alone = harness::withcoderoom(fuzzing::aloneoptions(set));
                alone.insert(alone.end(), {goods[g], out()});
                ASSERT_EQ(harness::run(alone).status, 0);
                EXPECT_EQ(harness::readfile(batchout(goods[g])), harness::readfile(out()))
                    << goods[g];
            }
        }
    }
    EXPECT_GT(sets, 0) << "no set converts into a directory";
}

}  // namespace
