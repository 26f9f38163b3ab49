// -n: an input whose output exists is left alone, unread, its output as it
// was; alone the run ends with 0, and with -d the summary counts it apart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "harness.h"

namespace {

const std::string oldoutput = "an output already in place, which must stay as it was";

class skipexisting : public harness::scratch {};

TEST_F(skipexisting, aloneanexistingoutputisleftandnothingisread) {
    // Not a TIFF: a run that read it would fail with 255.
    harness::writefile(path("junk.tif"), "not a TIFF\n");
    fixture::write(in(), fixture::image{});
    const std::vector<unsigned char> want = fixture::expected(fixture::image{}, fixture::narrow());
    ASSERT_EQ(symlink(path("nowhere.tif").c_str(), path("dangling.tif").c_str()), 0);
    ASSERT_EQ(mkdir(path("folder.tif").c_str(), 0700), 0);
    harness::writefile(path("old.tif"), oldoutput);
    struct c {
        const char *what;
        std::string input, output;
        int status;
        bool converted;  // else the output is oldoutput, or nothing
    };
    const std::vector<c> cases = {
        {"an existing file is left, the input unread", path("junk.tif"), path("old.tif"), 0, false},
        {"a missing output is made", in(), path("new.tif"), 0, true},
        // The link leads to no file, so there is none to keep.
        {"a dangling link makes the file it names", in(), path("dangling.tif"), 0, true},
        // A folder is no output the tool made, nor is the input itself:
        // they fail as without -n.
        {"a folder of the output's name", in(), path("folder.tif"), 254, false},
        {"the input itself", in(), in(), 254, false},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        const harness::result r = harness::run({"-n", k.input, k.output});
        EXPECT_EQ(r.status, k.status) << r.err;
        if (k.converted) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(harness::readrgb(k.output).rgb, want);
        } else if (k.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(harness::readfile(k.output), oldoutput);
        }
    }
    EXPECT_TRUE(harness::exists(path("nowhere.tif")));
    // Standard output is never there already.
    const harness::result r = harness::run({"-n", in(), "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    harness::writefile(path("streamed.tif"), r.out);
    EXPECT_EQ(harness::readrgb(path("streamed.tif")).rgb, want);
}

TEST_F(skipexisting, underdthesummarycountstheskippedapartandarerunconvertsnothing) {
    for (const char *dir : {"in", "out"})
        ASSERT_EQ(mkdir(path(dir).c_str(), 0700), 0);
    const std::string in = path("in/"), out = path("out/");
    fixture::image img;
    img.width = 30;
    img.length = 20;
    for (const char *name : {"done.tif", "left.tif", "also left.tif"})
        fixture::write(in + name, img);
    harness::writefile(in + "bad.tif", "not a TIFF\n");
    harness::writefile(in + "done but bad.tif", "not a TIFF\n");
    harness::writefile(out + "done.tif", oldoutput);
    harness::writefile(out + "done but bad.tif", oldoutput);
    const std::vector<std::string> args = {"-n",
                                           "-d",
                                           path("out"),
                                           in + "done.tif",
                                           in + "bad.tif",
                                           in + "left.tif",
                                           in + "done but bad.tif",
                                           in + "also left.tif"};
    harness::result r = harness::run(args);
    EXPECT_EQ(r.status, 255) << r.err;
    const std::string summary = "quorbel: 2 files converted, 2 skipped, 1 failed: " + in +
                                "bad.tif\n";
    EXPECT_EQ(r.err, in + "bad.tif: Not a TIFF file; it does not begin as one does.\n" + summary);
    for (const char *name : {"done.tif", "done but bad.tif"})
        EXPECT_EQ(harness::readfile(out + name), oldoutput) << name;
    const std::vector<unsigned char> want = fixture::expected(img, fixture::narrow());
    for (const char *name : {"left.tif", "also left.tif"})
        EXPECT_EQ(harness::readrgb(out + name).rgb, want) << name;

    // Again: only the failed file is tried, and what is done stays as it is.
    struct stat before;
    ASSERT_EQ(stat((out + "left.tif").c_str(), &before), 0);
    r = harness::run(args);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find("quorbel: ")),
              "quorbel: 0 files converted, 4 skipped, 1 failed: " + in + "bad.tif\n");
    struct stat after;
    ASSERT_EQ(stat((out + "left.tif").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // Everything done: status 0, and -q leaves nothing on standard error.
    r = harness::run({"-q", "-n", "-d", path("out"), in + "done.tif", in + "left.tif"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The names are still checked first: an output that is its own input.
    r = harness::run({"-n", "-d", path("in"), in + "left.tif"});
    EXPECT_EQ(r.status, 255);
    const std::string own = in + "left.tif";
    EXPECT_EQ(r.err, "quorbel: " + own + ", the output of " + own + ", is the input " + own + "\n");
}

}  // namespace
