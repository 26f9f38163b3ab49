// The output's size and the run's memory, decided for the whole file:
// BigTIFF from one worst case over every image, its mask and its overview
// levels at their padded tiles, and -M over everything the run holds, with
// a refusal naming a limit that then goes through.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cmdline.h"
#include "fieldinfo.h"
#include "fixture.h"
#include "harness.h"
#include "infile.h"
#include "pages.h"
#include "settings.h"

namespace {

class wholefile : public harness::scratch {};

struct level {
    uint32_t width, length;
};

// A tiled 8-bit image of `width` x `length` whose tiles were never
// written (offset 0, byte count 0: they read as index 0), a palette image
// followed by the reduced grey images `overviews`, as GDAL writes a
// palette image's: a few hundred bytes on disk, whatever its size.
void writesparse(const std::string &path, uint32_t width, uint32_t length,
                 const std::vector<level> &overviews = {}) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const fixture::colormap map = fixture::wide();
    auto directory = [&](uint32_t w, uint32_t l, bool reduced) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, reduced ? FILETYPE_REDUCEDIMAGE : 0);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 512);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 512);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     reduced ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_PALETTE);
        if (!reduced)
            TIFFSetField(tif, TIFFTAG_COLORMAP, map.red.data(), map.green.data(), map.blue.data());
        // The tables, all zeros, without a tile.
        ASSERT_TRUE(TIFFWriteCheck(tif, 1, "writesparse"));
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    };
    directory(width, length, false);
    for (const level &l : overviews)
        directory(l.width, l.length, true);
    TIFFClose(tif);
}

bool isbigtiff(const std::string &path) {
    const std::string bytes = harness::readfile(path);
    return bytes.size() > 4 && bytes[2] == 43;
}

// The format the tool settles for converting `path` with `args`, from its
// plan alone: nothing is written, so an output of any size can be asked.
bool plansbigtiff(const std::string &path, std::vector<std::string> args) {
    args.push_back(path);
    args.push_back("out.tif");
    std::vector<char *> argv{const_cast<char *>("quorbel")};
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    quorbel::registerfields();
    quorbel::commandline cl;
    EXPECT_TRUE(quorbel::parsecommandline(static_cast<int>(argv.size() - 1), argv.data(), cl));
    quorbel::infile file;
    EXPECT_TRUE(file.openfile(path.c_str(), cl.opts.memorylimit));
    quorbel::tiffhandle in(file.openhandle(path.c_str(), cl.opts.memorylimit));
    if (!in) {
        ADD_FAILURE() << path << " does not open";
        return false;
    }
    const quorbel::pagerun run{in.get(), &file, path.c_str(), "out.tif", &cl.opts};
    std::vector<quorbel::page> pages;
    bool bigtiff = false;
    EXPECT_EQ(quorbel::findpages(run, file.fieldbytes(), pages), 0);
    EXPECT_EQ(quorbel::planpages(run, pages, bigtiff), 0);
    for (const quorbel::page &p : pages)
        for (const quorbel::outputimage &l : p.overviews.levels)
            EXPECT_EQ(l.plan.bigtiff, bigtiff) << "a level's plan disagrees";
    return bigtiff;
}

// 512 x 1,600,000: each overview level is padded to a whole tile across,
// so the levels add nearly the image again, 4.9 GB uncompressed in all.
constexpr uint32_t tallwidth = 512, talllength = 1600000;

TEST_F(wholefile, theworstcasecountseverylevelatitspaddedtiles) {
    writesparse(in(), tallwidth, talllength);
    struct testcase {
        std::vector<std::string> args;
        bool bigtiff;
    };
    const std::vector<testcase> cases = {
        {{"-c", "none", "-t", "512", "-O", "nearest"}, true},
        {{"--cog", "-c", "none"}, true},
        {{"-c", "none", "-t", "512"}, false},  // 2.46 GB without overviews
        {{"-c", "none"}, false},
    };
    for (const testcase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(plansbigtiff(in(), c.args), c.bigtiff);
    }
    // The input's own overviews count: a 30000^2 image is 2.74 GB in
    // tiles, and its overviews of 20000^2 and 15000^2 take it past 4 GiB.
    writesparse(in(), 30000, 30000);
    EXPECT_FALSE(plansbigtiff(in(), {"-c", "none", "-t", "512"}));
    writesparse(in(), 30000, 30000, {{20000, 20000}, {15000, 15000}});
    EXPECT_TRUE(plansbigtiff(in(), {"-c", "none", "-t", "512"}));
    EXPECT_TRUE(plansbigtiff(in(), {"--cog", "-c", "none"}));
}

TEST_F(wholefile, aplaintiledoutputunder4gibstaysclassic) {
    // 22016 x 22016 padded, 1.45 GB: the same as in strips.
    writesparse(in(), 22000, 22000);
    EXPECT_FALSE(plansbigtiff(in(), {"-t", "512", "-c", "none"}));
    EXPECT_FALSE(plansbigtiff(in(), {"-c", "none"}));
    // Past 4 GiB: 37900^2 * 3 bytes.
    writesparse(in(), 37900, 37900);
    EXPECT_TRUE(plansbigtiff(in(), {"-t", "512", "-c", "none"}));
}

// End to end, where PackBits keeps the output small: its worst case is
// at least the uncompressed one, and the files read back whole. The plan's
// figure is tested above on every run; converting these three gigapixels
// takes minutes under the sanitizers: set QUORBEL_LARGE_TESTS=1.
TEST_F(wholefile, outputsthatcouldpass4gibarebigtiffandreadback_skippedunlessQUORBEL_LARGE_TESTS) {
    if (!std::getenv("QUORBEL_LARGE_TESTS"))
        GTEST_SKIP() << "set QUORBEL_LARGE_TESTS=1 to convert three gigapixels end to end";
    struct testcase {
        const char *what;
        uint32_t width, length;
        std::vector<level> overviews;
        std::vector<std::string> args;
        bool bigtiff;
        int directories;
    };
    const std::vector<testcase> cases = {
        {"narrow and tall, built levels",
         tallwidth,
         talllength,
         {},
         {"-c", "packbits", "-t", "512", "-O", "nearest"},
         true,
         13},
        {"narrow and tall, a COG",
         tallwidth,
         talllength,
         {},
         {"--cog", "-c", "packbits"},
         true,
         13},
        {"the input's own overviews",
         30000,
         30000,
         {{20000, 20000}, {15000, 15000}},
         {"-c", "packbits", "-t", "512"},
         true,
         3},
        {"22000^2 tiled, no overviews",
         22000,
         22000,
         {},
         {"-c", "packbits", "-t", "512"},
         false,
         1},
    };
    for (const testcase &c : cases) {
        SCOPED_TRACE(c.what);
        writesparse(in(), c.width, c.length, c.overviews);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", in(), out()});
        const harness::result r = harness::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(isbigtiff(out()), c.bigtiff);
        TIFF *tif = TIFFOpen(out().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TIFFNumberOfDirectories(tif), c.directories);
        // The last image's last tile holds the fill's colour.
        ASSERT_TRUE(TIFFSetDirectory(tif, static_cast<tdir_t>(c.directories - 1)));
        std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
        EXPECT_GT(TIFFReadEncodedTile(tif, TIFFNumberOfTiles(tif) - 1, tile.data(),
                                      static_cast<tmsize_t>(tile.size())),
                  0);
        TIFFClose(tif);
    }
}

// The figure in "needs N MiB": the run refused under it, and a run at N
// that goes through with its peak within N beside the tool's fixed state
// (its code, its libraries), which a run refused at -M 1 shows.
class wholelimit : public harness::scratch {
protected:
    long fixedkb = 0;

    unsigned long long needed(const std::vector<std::string> &args, const std::string &name) {
        std::vector<std::string> all{"-M", "1"};
        all.insert(all.end(), args.begin(), args.end());
        const harness::result r = harness::run(all);
        EXPECT_EQ(r.status, 255);
        fixedkb = r.maxrsskb;
        std::smatch m;
        const std::regex message(": The conversion needs ([0-9]+) MiB of memory, over the "
                                 "limit of 1 MiB; raise it with -M[.]\n");
        if (!std::regex_search(r.err, m, message) || r.err.rfind(name + ": ", 0) != 0) {
            ADD_FAILURE() << r.err;
            return 0;
        }
        return std::stoull(m[1]);
    }
};

// A uniform image of 8000^2 in strips of Deflate: 360,000 tiles of 16^2
// and their levels.
fixture::image large() {
    fixture::image img;
    img.width = img.length = 8000;
    img.compression = COMPRESSION_ADOBE_DEFLATE;
    img.rowsperstrip = 64;
    img.fill = 200;
    return img;
}

TEST_F(wholelimit, afigurenamedforcogwithsmalltilesgoesthroughwithinit) {
    fixture::write(in(), large());
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"--cog", "-t", "16"},
          std::vector<std::string>{"--cog", "-O", "mode", "-t", "16"}}) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-q", in(), out()});
        const unsigned long long n = needed(args, in());
        ASSERT_GT(n, 1u);
        // Just under it, the same figure again: not a step towards another.
        std::vector<std::string> under{"-M", std::to_string(n - 1)};
        under.insert(under.end(), args.begin(), args.end());
        harness::result r = harness::run(under);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("needs " + std::to_string(n) + " MiB"), std::string::npos) << r.err;
        std::vector<std::string> at{"-M", std::to_string(n)};
        at.insert(at.end(), args.begin(), args.end());
        r = harness::run(at);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!harness::sanitized) {
            EXPECT_LE(static_cast<unsigned long long>(r.maxrsskb - fixedkb), n * 1024)
                << "over -M " << n << " beside " << fixedkb << " KiB";
        }
    }
}

// The most bytes the run's memory file of standard input held, polled
// in /proc until the run exits (left unreaped for wait4 to measure).
uint64_t memoryfilepeak(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    uint64_t peak = 0;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return peak;
        if (DIR *dir = opendir(fds.c_str())) {
            while (const dirent *e = readdir(dir)) {
                const std::string fd = fds + "/" + e->d_name;
                char target[256] = {};
                struct stat st;
                if (readlink(fd.c_str(), target, sizeof target - 1) > 0 &&
                    std::string(target).rfind("/memfd:", 0) == 0 && stat(fd.c_str(), &st) == 0)
                    peak = std::max(peak, static_cast<uint64_t>(st.st_size));
            }
            closedir(dir);
        }
        usleep(200);
    }
}

TEST_F(wholelimit, standardinputheldinmemorycountsagainstthelimit) {
    // 60 MB uncompressed through standard input.
    fixture::image img;
    img.width = 12000;
    img.length = 5000;
    img.fill = 7;
    fixture::write(in(), img);
    const unsigned long long inputmib = (harness::readfile(in()).size() + (1 << 20) - 1) >> 20;
    const std::vector<std::string> args{"-q", "-c", "zstd:2", "-", out()};
    uint64_t held = 0;
    harness::runoptions ro;
    ro.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"" + in() + "\""};
    ro.whilerunning = [&held](pid_t pid) { held = memoryfilepeak(pid); };
    auto runat = [&](unsigned long long limit) {
        std::vector<std::string> all{"-M", std::to_string(limit)};
        all.insert(all.end(), args.begin(), args.end());
        return harness::run(all, ro);
    };
    harness::result r = runat(1);
    ASSERT_EQ(r.status, 255) << r.err;
    const long fixedkb = r.maxrsskb;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("needs ([0-9]+) MiB"))) << r.err;
    // Just over the input, where memory could hold it but not the run
    // beside it; twice it and more; and the figure named.
    for (unsigned long long limit : {inputmib + 3, inputmib * 2 + 8, std::stoull(m[1])}) {
        SCOPED_TRACE(limit);
        r = runat(limit);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!harness::sanitized) {
            EXPECT_LE(static_cast<unsigned long long>(r.maxrsskb - fixedkb) + (held >> 10),
                      limit * 1024)
                << "over -M " << limit << " with " << held << " bytes in memory";
        }
    }
}

}  // namespace
