// What a batch user reads: -q keeps the errors and drops the warnings, and
// a directory given as the input is called one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.h"
#include "harness.h"

namespace {

class messages : public harness::scratch {};

TEST_F(messages, quietdropsthewarningsofthelibraryandofthetool) {
    fixture::image eightbitmap;
    eightbitmap.map = fixture::narrow();
    struct c {
        const char *name;
        fixture::image img;
        std::vector<std::string> options;
        std::string warning;  // all of standard error without -q
    };
    const std::vector<c> cases = {
        {"legacy Deflate", fixture::image{}, {"-c", "zip"},
         out() + ": TIFFWriteDirectorySec: Warning, Creating TIFF with legacy Deflate codec "
                 "identifier, COMPRESSION_ADOBE_DEFLATE is more widely supported.\n"},
        {"8-bit colormap", eightbitmap, {}, "Warning, assuming 8-bit colormap.\n"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        harness::result r = convertwith(k.img, k.options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, k.warning);
        auto quiet = k.options;
        quiet.insert(quiet.begin(), "-q");
        r = convertwith(k.img, quiet);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(k.img, fixture::narrow()));
    }
}

TEST_F(messages, quietkeepstheerrorsofthelibraryandofthetool) {
    fixture::image notpalette;
    notpalette.photometric = PHOTOMETRIC_MINISBLACK;
    fixture::write(path("grey.tif"), notpalette);
    harness::writefile(path("empty.tif"), "");
    struct c {
        std::string input;
        std::string error;
    };
    const std::vector<c> cases = {
        {path("grey.tif"), path("grey.tif") + ": Expecting a palette image.\n"},
        {path("empty.tif"), path("empty.tif") + ": Cannot read TIFF header.\n"},
    };
    for (const c &k : cases) {
        const harness::result r = harness::run({"-q", "-c", "zip", k.input, out()});
        EXPECT_EQ(r.status, 255) << k.input;
        EXPECT_EQ(r.err, k.error);
        EXPECT_FALSE(harness::exists(out()));
    }
}

TEST_F(messages, adirectoryastheinputisnamedasone) {
    ASSERT_EQ(mkdir(path("scans").c_str(), 0777), 0);
    ASSERT_EQ(symlink(path("scans").c_str(), path("link").c_str()), 0);
    for (const std::string &name : {path("scans"), path("scans/"), path("link"), std::string(".")}) {
        for (std::vector<std::string> args : {std::vector<std::string>{}, {"-q"}}) {
            args.push_back(name);
            args.push_back(out());
            const harness::result r = harness::run(args);
            EXPECT_EQ(r.status, 255) << name;
            EXPECT_EQ(r.err, name + ": Is a directory, not a TIFF file.\n");
            EXPECT_FALSE(harness::exists(out()));
        }
    }
}

}  // namespace
