// What a batch user reads: -q keeps the errors and drops the warnings, a
// directory given as the input is called one, a file that is no TIFF or
// that ends early is called that, and every line names its file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstring>

#include "fixture.h"
#include "harness.h"

namespace {

// Runs the tool on small inputs prepared in the scratch directory and compares its whole standard
// error with an expected string, so an extra line, a changed word or a missing file name fails a
// test. The tests share one pattern: write the input, run with and without -q, then check the exit
// status, the text and, after a failure, that no output was created. Faults of the input are
// expected to end with status 255, a fault of the temporary file with 254.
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
        {"legacy Deflate",
         fixture::image{},
         {"-c", "zip"},
         out() + ": TIFFWriteDirectorySec: Warning, Creating TIFF with legacy Deflate codec "
                 "identifier, COMPRESSION_ADOBE_DEFLATE is more widely supported.\n"},
        {"8-bit colormap", eightbitmap, {}, "Warning, assuming 8-bit colormap.\n"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        harness::result r = convertwith(k.img, k.options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, k.warning);
        // The copy leaves the case's own options as they are, and -q goes in front of them, so the
        // two runs differ in that option alone.
        auto quiet = k.options;
        quiet.insert(quiet.begin(), "-q");
        r = convertwith(k.img, quiet);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Only the messages may change under -q: the quiet run's pixels are still those of the
        // narrow map, for the default colormap as for the 8-bit one.
        EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(k.img, fixture::narrow()));
    }
}

TEST_F(messages, quietkeepstheerrorsofthelibraryandofthetool) {
    fixture::image notpalette;
    // Just the photometric tag departs from the default image, so a refusal can come from nothing
    // else.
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
        // Legacy Deflate is the codec that draws a warning on a successful run; here standard
        // error must hold the one error line.
        const harness::result r = harness::run({"-q", "-c", "zip", k.input, out()});
        EXPECT_EQ(r.status, 255) << k.input;
        EXPECT_EQ(r.err, k.error);
        EXPECT_FALSE(harness::exists(out()));
    }
}

TEST_F(messages, adirectoryastheinputisnamedasone) {
    ASSERT_EQ(mkdir(path("scans").c_str(), 0777), 0);
    ASSERT_EQ(symlink(path("scans").c_str(), path("link").c_str()), 0);
    // The message has to repeat the name as it was given: "scans/" keeps its slash, and a link is
    // reported under its own name, not its target's.
    for (const std::string &name :
         {path("scans"), path("scans/"), path("link"), std::string(".")}) {
        // Taken by value because the elements of an initializer list are const, and each pass
        // appends its own two names.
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

// The offset of the first directory, from a little-endian classic header.
size_t firstdirectory(const std::string &bytes) {
    uint32_t offset = 0;
    // The offset follows the two-byte order mark and the two-byte version, so bytes must hold at
    // least 8 bytes. memcpy avoids reading an integer through a pointer that may not be aligned
    // for one.
    std::memcpy(&offset, bytes.data() + 4, 4);
    return offset;
}

TEST_F(messages, aninputthatisnotatiffsayswhatitseemstobe) {
    struct c {
        const char *what;
        std::string bytes;
        std::string message;  // after the name
    };
    const std::string tail(64, '\x01');
    // Literals with zero bytes need their length spelled out, or the string would end at the first
    // zero: the RIFF ones would keep 5 bytes of 16. WebP and sound share their first 8 bytes and
    // part only at the ninth, so RIFF alone must not decide.
    const std::vector<c> cases = {
        {"PNG", std::string("\x89PNG\r\n\x1a\n", 8) + tail,
         ": Not a TIFF file; it seems to be a PNG image.\n"},
        {"JPEG", "\xff\xd8\xff\xe0" + tail, ": Not a TIFF file; it seems to be a JPEG image.\n"},
        {"GIF", "GIF89a" + tail, ": Not a TIFF file; it seems to be a GIF image.\n"},
        {"PDF", "%PDF-1.7\n" + tail, ": Not a TIFF file; it seems to be a PDF document.\n"},
        {"WebP", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + tail,
         ": Not a TIFF file; it seems to be a WebP image.\n"},
        {"BMP", "BM" + tail, ": Not a TIFF file; it seems to be a BMP image.\n"},
        {"a RIFF of sound", std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + tail,
         ": Not a TIFF file; it does not begin as one does.\n"},
        {"text", "scan of the map\n", ": Not a TIFF file; it does not begin as one does.\n"},
        {"three bytes", "abc", ": Not a TIFF file; it does not begin as one does.\n"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        harness::writefile(in(), k.bytes);
        // The -a pass is the one without -q; both must print the same line.
        for (const char *quiet : {"-a", "-q"}) {
            const harness::result r = harness::run({quiet, in(), out()});
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, in() + k.message);
            EXPECT_FALSE(harness::exists(out()));
        }
    }
    // Through standard input, it is called that.
    harness::writefile(path("gif"), "GIF87a" + tail);
    harness::runoptions ro;
    // After sh -c, the first word behind the script becomes $0 and the rest "$@", so the script
    // runs the given command with its input redirected. exec replaces the shell, which makes the
    // status the tool's own.
    ro.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < '" + path("gif") + "'"};
    const harness::result r = harness::run({"-", out()}, ro);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "standard input: Not a TIFF file; it seems to be a GIF image.\n");
}

TEST_F(messages, afilethatendsearlysaysitisinoneline) {
    fixture::image img;  // its directory after the pixels
    fixture::write(path("one.tif"), img);
    const std::string one = harness::readfile(path("one.tif"));
    const size_t first = firstdirectory(one);
    ASSERT_GT(first, 8u);
    // The cuts below reach up to first + 14, which is the 2-byte entry count and one 12-byte
    // entry. The file must be longer than that for each cut to remove something.
    ASSERT_LT(first + 16, one.size());
    // Two pages, each directory after its pixels.
    TIFF *tif = TIFFOpen(path("two.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (int page = 0; page < 2; page++) {
        fixture::writepage(tif, img);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
    const std::string two = harness::readfile(path("two.tif"));
    // Both pages are alike, so what runs from the second directory to the end is as long as in the
    // one-page file. With a directory at 600 of 1000 bytes, that is 400, and a two-page file of
    // 2000 bytes has its second directory at 1600.
    const size_t second = two.size() - (one.size() - first);
    struct c {
        const char *what;
        std::string bytes;
        std::vector<std::string> options;
        std::string message;  // after the name, all of standard error
    };
    // The BigTIFF case keeps 9 of that header's 16 bytes, enough for a classic header of 8, so the
    // length has to be judged by the version read.
    const std::vector<c> cases = {
        {"within the header",
         one.substr(0, 5),
         {},
         ": The file ends within its header; was it cut short?\n"},
        {"within a BigTIFF header",
         std::string("II+\0\x08\0\0\0\x10", 9),
         {},
         ": The file ends within its header; was it cut short?\n"},
        {"before the directory",
         one.substr(0, first),
         {},
         ": The file ends before directory 1; was it cut short?\n"},
        {"within its count",
         one.substr(0, first + 1),
         {},
         ": The file ends before directory 1; was it cut short?\n"},
        {"within its entries",
         one.substr(0, first + 14),
         {},
         ": The file ends within directory 1; was it cut short?\n"},
        {"before the second page's",
         two.substr(0, second),
         {"-a"},
         ": The file ends before directory 2; was it cut short?\n" + std::string() +
             "NAME: Directory 2 cannot be read.\n"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        harness::writefile(in(), k.bytes);
        std::string want = in() + k.message;
        // NAME stands for the input's path where a second line repeats it. The search starts over
        // after each replacement, so it ends only if the path does not contain NAME itself.
        for (size_t at; (at = want.find("NAME")) != std::string::npos;)
            want.replace(at, 4, in());
        for (const char *quiet : {"-j1", "-q"}) {
            std::vector<std::string> args = k.options;
            args.insert(args.end(), {quiet, in(), out()});
            const harness::result r = harness::run(args);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, want);
            EXPECT_FALSE(harness::exists(out()));
        }
    }
}

TEST_F(messages, atemporaryfilesfaultnamesitsdirectory) {
    fixture::write(in(), fixture::image{});
    const std::string missing = path("none");
    const std::string want = out() +
                             ": Cannot write a temporary file: No such file or directory (in " +
                             missing + "; TMPDIR chooses another directory)\n";
    // The tiles of a Cloud Optimized layout wait in one.
    for (std::vector<std::string> args : {std::vector<std::string>{"--cog"}, {"--cog", "-q"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        harness::runoptions ro;
        // Set for the child run alone. The directory is never created, so making the temporary
        // file fails while input and output are both fine.
        ro.environment.push_back("TMPDIR=" + missing);
        args.insert(args.end(), {in(), out()});
        const harness::result r = harness::run(args, ro);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.err, want);
        EXPECT_FALSE(harness::exists(out()));
    }
}

}  // namespace
