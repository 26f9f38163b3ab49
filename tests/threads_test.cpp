// The strips made by several threads: the same bytes as by one, and every
// failure of a one-thread run still a clean failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "fieldinfo.h"
#include "fixture.h"
#include "harness.h"

namespace {

class threads : public harness::scratch {};

// Long enough for several bands of a megabyte, so that threads share it;
// regular enough for the slow codecs to be quick, with some noise.
fixture::image banded() {
    fixture::image img;
    img.width = 700;
    img.length = 1800;
    img.rowsperstrip = 16;
    img.compression = COMPRESSION_ADOBE_DEFLATE;
    fixture::fillbanded(img, 5, 3, 97);
    return img;
}

// Runs every thread count for one codec, layout and strip height; the
// differences found, as text.
std::string differences(const std::string &input, const std::string &output,
                        const std::string &codec, const char *layout, const char *rows) {
    std::string found, one;
    for (const char *j : {"1", "2", "3", "8"}) {
        const harness::result r =
            harness::run({"-j", j, "-c", codec, "-p", layout, "-r", rows, input, output});
        if (r.status != 0)
            return found + codec + " -j " + j + " failed: " + r.err;
        const std::string bytes = harness::readfile(output);
        if (one.empty())
            one = bytes;
        else if (bytes != one)
            found += codec + " " + layout + " -r " + rows + ": -j " + j + " differs from -j 1\n";
    }
    return found;
}

TEST_F(threads, theoutputisbyteidenticalwhateverthethreadcount) {
    fixture::write(in(), banded());
    const std::vector<std::string> codecs = {"none", "packbits", "lzw",  "lzw:2",
                                             "zip",  "zip:2",    "zstd", "zstd:2",
                                             "lzma", "lzma:2",   "jpeg", "jpeg:r"};
    // A codec at a time on each of a few workers: each run is a process.
    std::vector<std::future<std::string>> done;
    for (size_t c = 0; c < codecs.size(); c++)
        done.push_back(std::async(std::launch::async, [&, c] {
            const std::string output = path("out" + std::to_string(c) + ".tif");
            std::string found;
            for (const char *layout : {"contig", "separate"})
                for (const char *rows : {"1", "7", "0"})
                    found += differences(in(), output, codecs[c], layout, rows);
            return found;
        }));
    for (auto &d : done)
        EXPECT_EQ(d.get(), "");
}

// Separate planes from wide inputs that the reader takes whole, one strip
// or 256 x 256 tiles, into strips and into tiles, made by workers whose
// buffers come into being at their first block: the bytes of -j 1.
TEST_F(threads, separateplanesfromwideinputsarebyteidenticalwhateverthethreadcount) {
    struct inputcase {
        const char *name;
        uint32_t tile, rowsperstrip;
    };
    for (const inputcase c : {inputcase{"one strip", 0, 700}, inputcase{"tiled", 256, 0}}) {
        fixture::image img;
        img.width = 2100;  // several tiles across, and an edge tile
        img.length = 700;
        img.rowsperstrip = c.rowsperstrip;
        img.tilewidth = img.tilelength = c.tile;
        img.compression = COMPRESSION_ADOBE_DEFLATE;
        fixture::fillbanded(img, 7, 5, 89);
        fixture::write(in(), img);
        for (const char *codec : {"none", "packbits", "zstd:2", "jpeg"})
            for (const std::vector<std::string> &blocks :
                 {std::vector<std::string>{"-r", "16"}, std::vector<std::string>{"-t", "256"}}) {
                std::string one;
                for (const char *j : {"1", "3", "8"}) {
                    SCOPED_TRACE(std::string(c.name) + " " + codec + " " + blocks[0] + " -j " + j);
                    std::vector<std::string> args = {"-j", j, "-c", codec, "-p", "separate"};
                    args.insert(args.end(), blocks.begin(), blocks.end());
                    args.insert(args.end(), {in(), out()});
                    const harness::result r = harness::run(args);
                    ASSERT_EQ(r.status, 0) << r.err;
                    const std::string bytes = harness::readfile(out());
                    if (one.empty())
                        one = bytes;
                    EXPECT_TRUE(bytes == one);
                }
            }
    }
}

// Mode's overviews are counted in bands of columns on the run's threads:
// wide enough for several bands, with noise so that most blocks are
// counted, from a tiled input and from one strip.
TEST_F(threads, builtoverviewsarebyteidenticalwhateverthethreadcount) {
    fixture::image img;
    img.width = 1100;
    img.length = 300;
    for (uint32_t y = 0; y < img.length; y++)
        for (uint32_t x = 0; x < img.width; x++) {
            const uint32_t noise = x * y % 7 == 0 ? x : 0;
            img.pixels.push_back(static_cast<uint16_t>((x / 40 * 7 + y / 30 * 3 + noise) % 40));
        }
    struct inputcase {
        const char *name;
        uint32_t tile, rowsperstrip;
    };
    for (const inputcase c : {inputcase{"tiled", 64, 0}, inputcase{"one strip", 0, 300}}) {
        img.tilewidth = img.tilelength = c.tile;
        img.rowsperstrip = c.rowsperstrip;
        fixture::write(in(), img);
        for (const std::vector<std::string> &options :
             {std::vector<std::string>{"-t", "16", "-O", "mode", "-c", "zip"},
              std::vector<std::string>{"--cog", "-t", "16", "-O", "mode"}}) {
            std::string one;
            for (const char *j : {"1", "2", "5"}) {
                std::vector<std::string> args = {"-j", j};
                args.insert(args.end(), options.begin(), options.end());
                args.insert(args.end(), {in(), out()});
                const harness::result r = harness::run(args);
                ASSERT_EQ(r.status, 0) << c.name << " -j " << j << ": " << r.err;
                const std::string bytes = harness::readfile(out());
                if (one.empty())
                    one = bytes;
                else
                    EXPECT_TRUE(bytes == one) << c.name << " " << options[0] << ", -j " << j;
            }
        }
    }
}

// Tiled output is made in runs of tiles on any worker, a row's mask image
// as one more part: rows of several runs (a short one last), in both
// layouts, with an alpha sample or a mask image, and the overview levels
// of a COG.
TEST_F(threads, tilesmadeapartarebyteidenticalwhateverthethreadcount) {
    quorbel::registerfields();  // GDAL_NODATA, for the fixture
    fixture::image img;
    img.width = 2100;
    img.length = 600;
    img.rowsperstrip = 16;
    img.compression = COMPRESSION_ADOBE_DEFLATE;
    fixture::fillbanded(img, 9, 5, 89);
    img.fields = [](TIFF *tif) { TIFFSetField(tif, quorbel::tag_gdalnodata, "7"); };
    fixture::write(in(), img);
    // 17 tiles of 128 across make runs of 8, 8 and 1; 33 of 64, of 32 and 1.
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "128", "-c", "zip:2"},
        {"-t", "128", "-c", "none"},
        {"-t", "64", "-p", "separate", "-c", "lzw"},
        {"-t", "128", "-A", "-c", "jpeg"},
        {"--cog", "-t", "256", "-A", "-c", "zip"},
        {"--cog", "-t", "128", "-A", "-c", "jpeg", "-O", "nearest"},
    };
    for (const std::vector<std::string> &options : cases) {
        std::string one;
        for (const char *j : {"1", "2", "3", "8"}) {
            std::vector<std::string> args = {"-q", "-j", j};
            args.insert(args.end(), options.begin(), options.end());
            args.insert(args.end(), {in(), out()});
            const harness::result r = harness::run(args);
            ASSERT_EQ(r.status, 0) << options[1] << " " << options.back() << ": " << r.err;
            const std::string bytes = harness::readfile(out());
            if (one.empty())
                one = bytes;
            else
                EXPECT_TRUE(bytes == one)
                    << "-j " << j << " " << options[0] << " " << options.back();
        }
    }
}

TEST_F(threads, jpegstripsdecodeagainsttheoutputstables) {
    fixture::image img = banded();
    for (auto *t : {&img.map.red, &img.map.green, &img.map.blue})  // index i is grey i
        for (size_t i = 0; i < t->size(); i++)
            (*t)[i] = static_cast<uint16_t>(i);
    img.pixels.clear();
    for (uint32_t y = 0; y < img.length; y++)
        for (uint32_t x = 0; x < img.width; x++)
            img.pixels.push_back(static_cast<uint16_t>((x / 3 + y / 7) % 256));
    const auto want = fixture::expected(img, img.map);
    for (const char *form : {"jpeg", "jpeg:r", "jpeg:90"})
        for (const char *layout : {"contig", "separate"}) {
            SCOPED_TRACE(std::string(form) + " " + layout);
            const harness::result r =
                convertwith(img, {"-j", "8", "-C", "8", "-c", form, "-p", layout});
            ASSERT_EQ(r.status, 0) << r.err;
            const harness::rgbimage got = harness::readrgb(out());
            ASSERT_TRUE(got.ok);
            ASSERT_EQ(got.rgb.size(), want.size());
            double error = 0;
            for (size_t i = 0; i < want.size(); i++)
                error += std::abs(int(got.rgb[i]) - int(want[i]));
            EXPECT_LT(error / want.size(), 4.0);
        }
}

TEST_F(threads, afailingbandstopseverythreadcleanly) {
    fixture::image img = banded();
    fixture::write(in(), img);
    // Strip 80 of 113 holds junk: the bands before it are made, then the
    // run stops with the input's status.
    TIFF *tif = TIFFOpen(in().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const uint64_t offset = TIFFGetStrileOffset(tif, 80);
    const uint64_t bytes = TIFFGetStrileByteCount(tif, 80);
    TIFFClose(tif);
    std::string whole = harness::readfile(in());
    for (uint64_t i = offset + 2; i < offset + bytes; i++)
        whole[i] = static_cast<char>(i * 31);
    harness::writefile(in(), whole);
    harness::writefile(out(), "keep me");
    for (const char *j : {"1", "2", "8", "64"})
        for (const char *codec : {"none", "zip:2", "jpeg"}) {
            SCOPED_TRACE(std::string("-j ") + j + " " + codec);
            const harness::result r = harness::run({"-j", j, "-c", codec, in(), out()});
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_EQ(harness::readfile(out()), "keep me");
            EXPECT_EQ(harness::listdir(path("")), (std::vector<std::string>{"in.tif", "out.tif"}));
        }
    // A full disk in the middle, with every worker busy.
    fixture::write(in(), img);
    for (const char *j : {"2", "8"}) {
        const harness::result r = harness::run({"-j", j, "-c", "none", in(), out()}, {400000});
        EXPECT_EQ(r.status, 254) << r.err;
        EXPECT_NE(r.err.find(out() + ": File too large\n"), std::string::npos) << r.err;
        EXPECT_EQ(harness::readfile(out()), "keep me");
    }
}

}  // namespace

namespace {

class threadlimits : public harness::scratch {};

// Threads the system will not start (each takes its stack's address space)
// mean fewer threads: the same output, never an abort.
TEST_F(threadlimits, threadsthatcannotstartmeanfewerthreads) {
    if (harness::sanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit";
    // Strips of one row, at most 1024 to a band: 69 bands, work for 64.
    fixture::image img;
    img.width = 16;
    img.length = 70000;
    img.rowsperstrip = 70000;
    fixture::write(in(), img);
    ASSERT_EQ(harness::run({"-j", "1", "-r", "1", "-c", "lzw", in(), path("one.tif")}).status, 0);
    harness::runoptions limited;
    limited.addressspace = 200LL << 20;  // room for a few 8 MiB stacks, not 64
    const harness::result r =
        harness::run({"-j", "64", "-r", "1", "-c", "lzw", in(), out()}, limited);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(harness::readfile(out()) == harness::readfile(path("one.tif")));
    EXPECT_EQ(harness::listdir(path("")),
              (std::vector<std::string>{"in.tif", "one.tif", "out.tif"}));
}

}  // namespace

namespace {

class filelimits : public harness::scratch {};

// The input is opened once, whatever the threads: a handful of
// descriptors is all a run needs.
TEST_F(filelimits, afewdescriptorsdoforanythreadcount) {
    if (harness::sanitized)
        GTEST_SKIP() << "the sanitizers open files of their own";
    fixture::image img;
    img.width = 700;
    img.length = 1800;
    img.compression = COMPRESSION_LZW;
    fixture::write(in(), img);
    ASSERT_EQ(harness::run({"-j", "1", "-c", "zip", in(), path("one.tif")}).status, 0);
    harness::runoptions few;
    few.openfiles = 8;
    const harness::result r = harness::run({"-q", "-j", "8", "-c", "zip", in(), out()}, few);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::readfile(out()) == harness::readfile(path("one.tif")));
}

}  // namespace
