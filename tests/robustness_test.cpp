// Broken and hostile inputs, and outputs that cannot be written: never a
// crash, a hang or a false success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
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
        std::vector<std::future<void>> done;
        for (unsigned w = 0; w < workers; w++)
            done.push_back(std::async(std::launch::async, [&, w] {
                const std::string cutname = path("cut" + std::to_string(w) + ".tif");
                const std::string outname = path("out" + std::to_string(w) + ".tif");
                for (size_t cut = w; cut < whole.size(); cut += workers) {
                    harness::writefile(cutname, whole.substr(0, cut));
                    const harness::result r = harness::run({cutname, outname});
                    expectfailure(r, cutname, "cut at " + std::to_string(cut));
                }
            }));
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
    for (const c &k :
         {c{TIFFTAG_IMAGEWIDTH, 0xFFFFFFFF, false}, c{TIFFTAG_IMAGELENGTH, 0xFFFFFFFF, false},
          c{TIFFTAG_IMAGEWIDTH, 0x7FFFFFFF, false}, c{TIFFTAG_IMAGELENGTH, 1 << 24, false},
          c{TIFFTAG_STRIPOFFSETS, 1 << 30, false}, c{TIFFTAG_IMAGEWIDTH, 0, false},
          c{TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFF, true}, c{TIFFTAG_STRIPBYTECOUNTS, 1 << 30, true}}) {
        std::string bytes = whole;
        ASSERT_TRUE(harness::patchtag(bytes, k.tag, k.value)) << k.tag;
        harness::writefile(path("huge.tif"), bytes);
        for (const char *layout : {"contig", "separate"}) {
            const std::string what = std::to_string(k.tag) + "=" + std::to_string(k.value);
            // Memory goes with the threads; their number is fixed here.
            const harness::result r =
                harness::run({"-j", "2", "-p", layout, path("huge.tif"), out()});
            if (k.recoverable) {
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
            } else {
                expectfailure(r, path("huge.tif"), what);
            }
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

namespace {

// The entry for `tag` in directory `directory` (from 0) of a little-endian
// classic TIFF held in `bytes`.
size_t entryin(const std::string &bytes, int directory, uint16_t tag) {
    size_t ifd = get32(bytes, 4);
    for (int d = 0; d < directory; d++)
        ifd = get32(bytes, ifd + 2 + 12 * size_t{get32(bytes, ifd) & 0xFFFF});
    const uint32_t entries = get32(bytes, ifd) & 0xFFFF;
    for (uint32_t e = 0; e < entries; e++)
        if ((get32(bytes, ifd + 2 + 12 * size_t{e}) & 0xFFFF) == tag)
            return ifd + 2 + 12 * size_t{e};
    throw std::runtime_error("no entry for tag " + std::to_string(tag));
}

// Makes the table of `tag` in `directory` list `count` entries.
void shorten(std::string &bytes, int directory, uint16_t tag, uint32_t count) {
    put32(bytes, entryin(bytes, directory, tag) + 4, count);
}

// Zeroes entry `block` of the table of `tag` in `directory`, a table of
// SHORT or LONG values outside the entry.
void zeroentry(std::string &bytes, int directory, uint16_t tag, uint32_t block) {
    const size_t entry = entryin(bytes, directory, tag);
    const size_t width = (get32(bytes, entry + 2) & 0xFFFF) == TIFF_SHORT ? 2 : 4;
    ASSERT_GT(get32(bytes, entry + 4) * width, 4u);
    for (size_t i = 0; i < width; i++)
        bytes.at(get32(bytes, entry + 8) + block * width + i) = 0;
}

// Writes the directories `pages` write, one after the other, into `path`.
void writechain(const std::string &path, const std::vector<std::function<void(TIFF *)>> &pages) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const auto &page : pages) {
        page(tif);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

std::function<void(TIFF *)> palettepage(const fixture::image &img) {
    return [img](TIFF *tif) { fixture::writepage(tif, img); };
}

// 40 x 30, an uncompressed strip of RGB for each plane: three strips.
void separatergbpage(TIFF *tif) {
    const uint32_t width = 40, length = 30;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, length);
    std::vector<uint8_t> plane(size_t{width} * length);
    for (uint32_t s = 0; s < 3; s++) {
        std::fill(plane.begin(), plane.end(), static_cast<uint8_t>(60 * s + 20));
        TIFFWriteEncodedStrip(tif, s, plane.data(), static_cast<tmsize_t>(plane.size()));
    }
}

}  // namespace

// A table shorter than the image needs is a broken file, not a sparse one:
// refused with both lengths before anything is written, as is a block
// that a full table lists with bytes and no offset.
TEST_F(robustness, blocktablesthatdonotcovertheimagearerefusedbeforeanythingiswritten) {
    using breaker = std::function<void(std::string &)>;
    struct c {
        std::string what;
        std::vector<std::function<void(TIFF *)>> chain;
        breaker breaks;
        std::vector<std::string> options;
        std::string message;    // after the input's name
        std::string page = "";  // how the message names the page, after the file
    };
    fixture::image strips;  // four strips
    strips.width = 40;
    strips.length = 30;
    strips.rowsperstrip = 8;
    fixture::image tiles = strips;  // six tiles
    tiles.tilewidth = tiles.tilelength = 16;
    fixture::image rows = strips;  // strips of 8 rows, 50 wide
    rows.width = 50;
    rows.length = 64;
    fixture::image mask = strips;  // a 1-bit mask of four strips
    mask.bitspersample = 1;
    mask.photometric = PHOTOMETRIC_MASK;
    mask.hascolormap = false;
    mask.fields = [](TIFF *tif) { TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_MASK); };
    fixture::image reduced = strips;  // an overview of four strips
    reduced.width = 20;
    reduced.length = 15;
    reduced.rowsperstrip = 4;
    reduced.fields = [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    };
    const auto shortened = [](int directory, uint16_t tag, uint32_t count) -> breaker {
        return [=](std::string &b) { shorten(b, directory, tag, count); };
    };
    const std::vector<c> cases = {
        {"short offsets",
         {palettepage(strips)},
         shortened(0, TIFFTAG_STRIPOFFSETS, 3),
         {},
         "StripOffsets lists 3 of the 4 strips the image needs; the file is broken."},
        {"short byte counts",
         {palettepage(strips)},
         shortened(0, TIFFTAG_STRIPBYTECOUNTS, 2),
         {"-c", "lzw"},
         "StripByteCounts lists 2 of the 4 strips the image needs; the file is broken."},
        {"both tables short, the shorter named",
         {palettepage(strips)},
         [](std::string &b) {
             shorten(b, 0, TIFFTAG_STRIPOFFSETS, 2);
             shorten(b, 0, TIFFTAG_STRIPBYTECOUNTS, 3);
         },
         {},
         "StripOffsets lists 2 of the 4 strips the image needs; the file is broken."},
        {"short tile offsets",
         {palettepage(tiles)},
         shortened(0, TIFFTAG_TILEOFFSETS, 5),
         {},
         "TileOffsets lists 5 of the 6 tiles the image needs; the file is broken."},
        {"short tile byte counts",
         {palettepage(tiles)},
         shortened(0, TIFFTAG_TILEBYTECOUNTS, 1),
         {"--cog"},
         "TileByteCounts lists 1 of the 6 tiles the image needs; the file is broken."},
        // 50 x 7,012,372 pixels in a few hundred bytes, which would be 21 GB
        // of zeros as a sparse file's.
        {"one entry for millions of strips",
         {palettepage(rows)},
         [](std::string &b) {
             ASSERT_TRUE(harness::patchtag(b, TIFFTAG_IMAGELENGTH, 7012372));
             shorten(b, 0, TIFFTAG_STRIPOFFSETS, 1);
             shorten(b, 0, TIFFTAG_STRIPBYTECOUNTS, 1);
         },
         {"--cog"},
         "StripOffsets lists 1 of the 876547 strips the image needs; the file is broken."},
        {"a second page short, with -a",
         {palettepage(strips), palettepage(strips)},
         shortened(1, TIFFTAG_STRIPBYTECOUNTS, 3),
         {"-a"},
         "StripByteCounts lists 3 of the 4 strips the image needs; the file is broken.",
         ", page 2"},
        {"a copied page of separate planes with one entry",
         {palettepage(strips), separatergbpage},
         [](std::string &b) {
             shorten(b, 1, TIFFTAG_STRIPOFFSETS, 1);
             shorten(b, 1, TIFFTAG_STRIPBYTECOUNTS, 1);
         },
         {"-a"},
         "StripOffsets lists 1 of the 3 strips the image needs; the file is broken.",
         ", page 2"},
        {"a short mask",
         {palettepage(strips), palettepage(mask)},
         shortened(1, TIFFTAG_STRIPOFFSETS, 3),
         {},
         "StripOffsets lists 3 of the 4 strips the mask in directory 2 needs; the file is "
         "broken."},
        {"a short overview",
         {palettepage(strips), palettepage(reduced)},
         shortened(1, TIFFTAG_STRIPOFFSETS, 2),
         {"-t", "16"},
         "StripOffsets lists 2 of the 4 strips the overview in directory 2 needs; the file is "
         "broken."},
        {"an offset of 0",
         {palettepage(strips)},
         [](std::string &b) { zeroentry(b, 0, TIFFTAG_STRIPOFFSETS, 1); },
         {},
         "Strip 1 is not in the file."},
        {"a tile offset of 0",
         {palettepage(tiles)},
         [](std::string &b) { zeroentry(b, 0, TIFFTAG_TILEOFFSETS, 1); },
         {},
         "Tile 1 is not in the file."},
    };
    const std::string tmp = path("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    harness::runoptions ro;
    ro.environment = {"TMPDIR=" + tmp};
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        writechain(in(), k.chain);
        std::string bytes = harness::readfile(in());
        k.breaks(bytes);
        harness::writefile(in(), bytes);
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {in(), out()});
        const harness::result r = harness::run(args, ro);
        EXPECT_EQ(r.status, 255) << r.err;
        // The library's warnings about the counts may come first.
        const std::string line = in() + k.page + ": " + k.message + "\n";
        EXPECT_TRUE(r.err.size() >= line.size() &&
                    r.err.compare(r.err.size() - line.size(), line.size(), line) == 0)
            << r.err;
        // No output, no temporary file beside it or in TMPDIR.
        EXPECT_EQ(harness::listdir(path("")), (std::vector<std::string>{"in.tif", "tmp"}));
        EXPECT_EQ(harness::listdir(tmp), std::vector<std::string>{});
    }
}

// Full tables whose entries are zeros are a sparse file's: its blocks
// never written read as index 0, alone, as a page of several, and laid out
// as a COG.
TEST_F(robustness, fulltablesofzerosconvertasasparsefile) {
    fixture::image img;
    img.width = 50;
    img.length = 64;
    img.rowsperstrip = 8;
    img.pages = 2;
    fixture::write(in(), img);
    std::string bytes = harness::readfile(in());
    for (int directory : {0, 1})
        for (uint32_t strip = 1; strip < img.length / img.rowsperstrip; strip++) {
            zeroentry(bytes, directory, TIFFTAG_STRIPOFFSETS, strip);
            zeroentry(bytes, directory, TIFFTAG_STRIPBYTECOUNTS, strip);
        }
    harness::writefile(in(), bytes);
    fixture::image want = img;
    want.pixels = fixture::indices(img);
    std::fill(want.pixels.begin() + img.width * img.rowsperstrip, want.pixels.end(), 0);
    for (const auto &options : std::vector<std::vector<std::string>>{{}, {"-a"}, {"--cog"}}) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> args = options;
        args.insert(args.end(), {in(), out()});
        const harness::result r = harness::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (options.empty() || options[0] == "-a") {
            const harness::rgbimage got = harness::readrgb(out());
            EXPECT_EQ(got.rgb, fixture::expected(want, fixture::narrow()));
            EXPECT_EQ(got.directories, options.empty() ? 1 : 2);
        }
    }
}
