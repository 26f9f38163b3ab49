// The input is opened once, whatever the thread count: its name is opened
// by one call, and each message the library prints about it appears once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include "fixture.h"
#include "harness.h"

namespace {

class inputonce : public harness::scratch {};

// Several bands of a megabyte in compressed strips, so that every worker
// has blocks of its own to read.
fixture::image multiband(uint16_t compression) {
    fixture::image img;
    img.width = 1000;
    img.length = 3000;
    img.rowsperstrip = 16;
    img.compression = compression;
    fixture::fillbanded(img, 3, 5, 31);
    return img;
}

// How many times `text` occurs in `in`.
size_t occurrences(const std::string &in, const std::string &text) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1))
        n++;
    return n;
}

// The last line of `text`, with its newline.
std::string lastline(const std::string &text) {
    if (text.empty())
        return "";
    const size_t at = text.rfind('\n', text.size() - 2);
    return text.substr(at == std::string::npos ? 0 : at + 1);
}

TEST_F(inputonce, thenameisopenedonceatmanythreads) {
    fixture::write(in(), multiband(COMPRESSION_ADOBE_DEFLATE));
    const std::string trace = path("trace.txt");
    // LeakSanitizer cannot run under a tracer.
    const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e "
                            "trace=open,openat,openat2,creat -o '" +
                            trace + "' " QUORBEL_BINARY " -j 8 -c lzw '" + in() + "' '" + out() +
                            "' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << "strace did not run: scripts/install-deps installs it";
    ASSERT_EQ(WEXITSTATUS(rc), 0) << "strace or the run failed: " << harness::readfile(trace);
    const std::string calls = harness::readfile(trace);
    ASSERT_NE(occurrences(calls, "openat("), 0u) << "strace traced nothing";
    EXPECT_EQ(occurrences(calls, "\"" + in() + "\""), 1u) << calls;
    EXPECT_EQ(harness::readrgb(out()).rgb,
              fixture::expected(multiband(COMPRESSION_ADOBE_DEFLATE), fixture::narrow()));
}

TEST_F(inputonce, alibrarymessageaboutthedirectoryisprintedonce) {
    fixture::image img = multiband(COMPRESSION_ADOBE_DEFLATE);
    img.fields = [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_COPYRIGHT, "nobody's");
    };
    fixture::write(in(), img);
    const std::string whole = harness::readfile(in());
    struct c {
        const char *what;
        std::function<void(std::string &)> damage;
        std::string message;  // the library's, once
    };
    const std::vector<c> cases = {
        // Copyright is the directory's last entry; as tag 65000 it is unknown.
        {"an unknown tag (a warning)",
         [](std::string &bytes) {
             const size_t at = fixture::entryat(bytes, TIFFTAG_COPYRIGHT);
             ASSERT_NE(at, 0u);
             bytes[at] = static_cast<char>(65000 & 0xFF);
             bytes[at + 1] = static_cast<char>(65000 >> 8);
         },
         in() +
             ": TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n"},
        // A value the library drops, with an error, while the run goes on.
        {"a bad ResolutionUnit (an error)",
         [](std::string &bytes) {
             ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_RESOLUTIONUNIT, 7));
         },
         "_TIFFVSetField: " + in() + ": Bad value 7 for \"ResolutionUnit\" tag.\n"},
    };
    for (const c &k : cases) {
        std::string bytes = whole;
        k.damage(bytes);
        harness::writefile(in(), bytes);
        for (const std::vector<std::string> &threads :
             {std::vector<std::string>{"-j", "1"}, {"-j", "8"}, {}}) {
            SCOPED_TRACE(k.what + std::string(" ") + ::testing::PrintToString(threads));
            std::vector<std::string> args = threads;
            args.insert(args.end(), {"-c", "lzw", in(), out()});
            const harness::result r = harness::run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, k.message);
            EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
        }
    }
}

TEST_F(inputonce, adecodeerrorisprintedonceandthefileisnamed) {
    struct c {
        uint16_t compression;
        const char *message;  // the library's, for the junk below
    };
    // LZW's messages start with the file's name rather than the decoder's.
    for (const c &k : {c{COMPRESSION_ADOBE_DEFLATE, "ZIPDecode: Decoding error at scanline 1600"},
                       c{COMPRESSION_LZW, "Using code not yet in table.\n"}}) {
        fixture::write(in(), multiband(k.compression));
        // Strip 100 of 188 holds junk after its first bytes.
        TIFF *tif = TIFFOpen(in().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const uint64_t offset = TIFFGetStrileOffset(tif, 100);
        const uint64_t count = TIFFGetStrileByteCount(tif, 100);
        TIFFClose(tif);
        std::string bytes = harness::readfile(in());
        for (uint64_t i = offset + 2; i < offset + count; i++)
            bytes[i] = static_cast<char>(i * 31 + 7);
        harness::writefile(in(), bytes);
        for (const char *j : {"1", "8"}) {
            SCOPED_TRACE(std::string(k.message) + "-j " + j);
            const harness::result r = harness::run({"-j", j, "-c", "lzw", in(), out()});
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_EQ(occurrences(r.err, k.message), 1u) << r.err;
            EXPECT_EQ(lastline(r.err), in() + ": The image could not be read to its end.\n")
                << r.err;
            EXPECT_EQ(harness::listdir(path("")), std::vector<std::string>{"in.tif"});
        }
    }
}

}  // namespace
