// Broken and hostile inputs, and outputs that cannot be written: never a
// crash, a hang or a false success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include "fixture.h"
#include "harness.h"

namespace {

// Runs the tool on damaged TIFFs, on paths that hold no image and on outputs that cannot be
// created, then checks exit status, messages, peak memory and what is left on disk. A damaged
// input starts as a valid image from fixture::write; its bytes are read back, cut or patched in
// memory, written to the scratch directory and handed to harness::run. Status 255 stands for a
// fault in the input and 254 for one in the output. Workers and loops reuse paths in the scratch
// directory, so each run has to end before the next one writes the same name.
class robustness : public harness::scratch {};

// At most one line of the tool's own: lines that start with the input's
// name, but for the library's, which it gives the name: "name: Module: ".
int ownlines(const std::string &err, const std::string &name) {
    int n = 0;
    for (size_t at = 0; at < err.size();) {
        const size_t end = err.find('\n', at);
        const std::string line = err.substr(at, end == std::string::npos ? end : end - at);
        // Built once and shared by the worker threads that call this through expectfailure;
        // initialization of a local static is thread-safe. The whole rest of the line must match,
        // and its first word must run straight into a colon: "TIFFOpen: bad" is the library's,
        // while "The output: bad" counts as the tool's own.
        static const std::regex library("[A-Za-z_0-9]+: .*");
        // The prefix test must come first: a line shorter than the prefix compares unequal, so
        // substr is never asked to start past the end, which would throw.
        if (line.compare(0, name.size() + 2, name + ": ") == 0 &&
            !std::regex_match(line.substr(name.size() + 2), library))
            n++;
        // Text after the last newline is still counted as a line before the loop stops here.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return n;
}

// Uses EXPECT rather than ASSERT, so one bad case is reported and the caller's loop goes on to the
// rest. Zero lines of the tool's own also pass, since the library may have said everything.
void expectfailure(const harness::result &r, const std::string &name, const std::string &what) {
    EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
    EXPECT_LE(ownlines(r.err, name), 1) << what << "\n" << r.err;
}

TEST_F(robustness, afilecutshortatanyoffsetnevergivessuccess) {
    fixture::image img;
    img.width = 9;
    img.length = 14;
    img.rowsperstrip = 3;
    // With the directory last, every cut before it fails to open alike.
    for (auto [directoryfirst, compression] :
         {std::pair{true, COMPRESSION_NONE}, std::pair{true, COMPRESSION_ADOBE_DEFLATE},
          std::pair{false, COMPRESSION_NONE}}) {
            img.directoryfirst = directoryfirst;
            img.compression = compression;
            fixture::write(in(), img);
            const std::string whole = harness::readfile(in());
            // Every cut, spread over a few workers: each is a run of its own.
            const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
            // Declared after the strings the lambdas hold by reference, so it is destroyed first,
            // and a future from std::async waits for its task when destroyed.
            std::vector<std::future<void>> done;
            // Worker w takes cuts w, w + workers, w + 2 * workers and so on: with 4 workers,
            // worker 1 takes 1, 5, 9. Together they try each length from 0 to one byte short of
            // the whole exactly once. The floor of 2 matters because hardware_concurrency may
            // return 0, and a stride of 0 would never end.
            for (unsigned w = 0; w < workers; w++)
                done.push_back(std::async(std::launch::async, [&, w] {
                    // Names carry the worker's number so that parallel runs do not overwrite each
                    // other's input or output.
                    const std::string cutname = path("cut" + std::to_string(w) + ".tif");
                    const std::string outname = path("out" + std::to_string(w) + ".tif");
                    for (size_t cut = w; cut < whole.size(); cut += workers) {
                        harness::writefile(cutname, whole.substr(0, cut));
                        const harness::result r = harness::run({cutname, outname});
                        expectfailure(r, cutname, "cut at " + std::to_string(cut));
                    }
                }));
            // Waits for all the workers before the next variant overwrites the input, and rethrows
            // an exception raised in one.
            for (auto &d : done)
                d.get();
        }
}

TEST_F(robustness, hugeclaimeddimensionsfailfastwithoutexhaustingmemory) {
    fixture::image img;
    img.width = 8;
    img.length = 8;
    fixture::write(in(), img);
    const std::string whole = harness::readfile(in());
    struct c {
        uint16_t tag;
        uint32_t value;
        bool recoverable;  // the library reads the file whole all the same
    };
    for (const c &k : {c{TIFFTAG_IMAGEWIDTH, 0xFFFFFFFF, false},
                       c{TIFFTAG_IMAGELENGTH, 0xFFFFFFFF, false},
                       c{TIFFTAG_IMAGEWIDTH, 0x7FFFFFFF, false},
                       c{TIFFTAG_IMAGELENGTH, 1 << 24, false},
                       c{TIFFTAG_STRIPOFFSETS, 1 << 30, false},
                       c{TIFFTAG_IMAGEWIDTH, 0, false},
                       c{TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFF, true},
                       c{TIFFTAG_STRIPBYTECOUNTS, 1 << 30, true}}) {
        // A fresh copy for each case, so exactly one tag is wrong at a time.
        std::string bytes = whole;
        ASSERT_TRUE(harness::patchtag(bytes, k.tag, k.value)) << k.tag;
        harness::writefile(path("huge.tif"), bytes);
        for (const char *layout : {"contig", "separate"}) {
            const std::string what = std::to_string(k.tag) + "=" + std::to_string(k.value);
            // Memory goes with the threads; their number is fixed here.
            const harness::result r =
                harness::run({"-j", "2", "-p", layout, path("huge.tif"), out()});
            if (k.recoverable) {
                // The expected pixels come from the unpatched 8 x 8 image: the false tag must not
                // change the result.
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
            } else {
                expectfailure(r, path("huge.tif"), what);
            }
            // The limit is 64 MiB, as maxrsskb counts in KB, and it holds for the recovered cases
            // as well as the refused ones. Sanitizers add memory of their own, so their builds
            // skip it.
            if (!harness::sanitized) {
                EXPECT_LT(r.maxrsskb, 64 * 1024) << what;
            }
        }
    }
}

TEST_F(robustness, acompressionthelibrarycannotdecodefails) {
    fixture::write(in(), fixture::image{});
    std::string bytes = harness::readfile(in());
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_COMPRESSION, 34712));  // JPEG 2000
    harness::writefile(in(), bytes);
    const harness::result r = harness::run({in(), out()});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(harness::exists(out()));
}

TEST_F(robustness, inputsthatarenotimagefiles) {
    ASSERT_EQ(mkdir(path("dir.tif").c_str(), 0755), 0);
    harness::writefile(path("empty.tif"), "");
    // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
    // This is a complete little-endian header whose directory offset, 8, is exactly the end of the
    // file.
    harness::writefile(path("header.tif"), std::string("II*\0\x08\0\0\0", 8));
    // Two bytes more: the directory now claims one entry, and the file ends before it.
    harness::writefile(path("loop.tif"), std::string("II*\0\x08\0\0\0\x01\0", 10));
    // No step creates missing.tif, which covers a path that does not exist.
    for (const char *name : {"dir.tif", "empty.tif", "missing.tif", "header.tif", "loop.tif"}) {
        const harness::result r = harness::run({path(name), out()});
        expectfailure(r, path(name), name);
        EXPECT_FALSE(harness::exists(out())) << name;
    }
}

TEST_F(robustness, outputsthatcannotbewrittengive254andleavetheinput) {
    fixture::write(in(), fixture::image{});
    const std::string before = harness::readfile(in());
    ASSERT_EQ(mkdir(path("adir").c_str(), 0755), 0);
    // A parent directory that does not exist, a path that is itself a directory, and a place in
    // /proc where files cannot be created.
    std::vector<std::string> outputs = {path("missing/out.tif"), path("adir"),
                                        "/proc/quorbel-out.tif"};
    if (geteuid() != 0) {  // root writes into read-only directories
        ASSERT_EQ(mkdir(path("readonly").c_str(), 0555), 0);
        outputs.push_back(path("readonly/out.tif"));
    }
    for (const std::string &o : outputs) {
        const harness::result r = harness::run({in(), o});
        EXPECT_EQ(r.status, 254) << o << r.err;
        // The message must not blame the input, so no line of the tool's own may start with its
        // name.
        EXPECT_EQ(ownlines(r.err, in()), 0) << r.err;
    }
    EXPECT_EQ(harness::readfile(in()), before);
}

TEST_F(robustness, memorydoesnotgrowwiththeimageslength) {
    if (harness::sanitized)
        GTEST_SKIP() << "the sanitizers' own memory hides the tool's";
    long peak[2] = {0, 0};
    // About 10 and 100 bands of a megabyte: past the few in flight either way.
    const uint32_t lengths[2] = {3500, 35000};
    for (int i = 0; i < 2; i++) {
        fixture::image img;
        img.width = 1000;
        img.length = lengths[i];
        img.rowsperstrip = 64;
        fixture::write(in(), img);
        for (const char *layout : {"contig", "separate"}) {
            // Memory goes with the threads; their number is fixed here.
            const harness::result r =
                harness::run({"-j", "2", "-p", layout, "-c", "zip", in(), out()});
            // An ASSERT, because the peak of a run that stopped early would make the comparison
            // below meaningless.
            ASSERT_EQ(r.status, 0) << r.err;
            // Keeps the higher peak of the two layouts for each length.
            peak[i] = std::max(peak[i], r.maxrsskb);
        }
    }
    // 31 MB more of indices in, 94 MB more out: the peak stays within 2 MB.
    EXPECT_LT(peak[1], peak[0] + 2048) << peak[0] << " KB, then " << peak[1] << " KB";
}

}  // namespace

using fixture::entryat;
using fixture::get32;
using fixture::put32;

// Edits the directory entries in place. An entry is 12 bytes: tag, type, a count at +4, and at +8
// the value or, when the values do not fit in 4 bytes, the offset of their table.
TEST_F(robustness, blocktablesthatdonotcovertheimagefail) {
    struct c {
        std::string what;
        bool tiled;
        bool shortoffsets, shortcounts, zerooffset, zeroboth;
    };
    const std::vector<c> cases = {
        {"short offsets", false, true, false, false, false},
        {"both tables short", false, true, true, false, false},
        {"an offset of 0", false, false, false, true, false},
        {"short tile offsets", true, true, false, false, false},
        {"both tile tables short", true, true, true, false, false},
        {"a tile offset of 0", true, false, false, true, false},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        fixture::image img;
        // 30 rows in strips of 8 make 4 strips; tiles of 16 over 40 x 30 make 3 across and 2 down,
        // so 6.
        img.width = 40;
        img.length = 30;
        img.rowsperstrip = 8;
        if (k.tiled)
            img.tilewidth = img.tilelength = 16;
        fixture::write(in(), img);
        std::string bytes = harness::readfile(in());
        const size_t offsets = entryat(bytes, k.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS);
        const size_t counts =
            entryat(bytes, k.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS);
        // Position 0 is the file header and cannot be an entry, so it serves as "tag not found";
        // patching there would ruin the header instead.
        ASSERT_NE(offsets, 0u);
        ASSERT_NE(counts, 0u);
        // Four blocks or more, their tables outside the directory.
        ASSERT_GE(get32(bytes, offsets + 4), 4u);
        // A count of 3 leaves the last strip of 4, or the last three tiles of 6, without an entry.
        if (k.shortoffsets)
            put32(bytes, offsets + 4, 3);
        if (k.shortcounts)
            put32(bytes, counts + 4, 3);
        // Follows the entry to its table and skips one 4-byte offset to reach the second.
        if (k.zerooffset || k.zeroboth)
            put32(bytes, get32(bytes, offsets + 8) + 4, 0);  // the second block
        if (k.zeroboth)
            put32(bytes, get32(bytes, counts + 8) + 4, 0);
        harness::writefile(in(), bytes);
        const harness::result r = harness::run({in(), out()});
        EXPECT_EQ(r.status, 255) << r.err;
        // The status alone could come from some other failure; the wording shows that the missing
        // block was what stopped the run.
        EXPECT_NE(r.err.find(" is not in the file.\n"), std::string::npos) << r.err;
        EXPECT_FALSE(harness::exists(out()));
    }
}
