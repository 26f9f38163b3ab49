// Every page with -a, end to end on the built tool: palette pages
// expanded, other pages copied unchanged whatever -c says, pages that
// refuse the run, the directories that are no pages, PageNumber, BigTIFF
// over all pages, memory and byte identity over any number of threads.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <functional>
#include <random>

#include "fixture.h"
#include "harness.h"
#include "outputformat.h"
#include "pages.h"

namespace {

// Builds TIFF files page by page, runs the built tool on them and checks exit status, messages and
// the directories written. A test puts together a chain of page writers, each of which fills one
// directory, and writes it to the scratch input path. The output is then judged in one of two
// ways: an expanded page by its decoded RGB against what the fixture expects, a copied page field
// by field and block by block against its source. The last test runs no tool and calls the size
// estimate directly.
class pages : public harness::scratch {};

// One page of a file, written into the current directory of a handle.
using pagewriter = std::function<void(TIFF *)>;

// TIFFWriteDirectory finishes the current directory and leaves an empty one, so each writer starts
// without fields from the page before. The order of the writers is the order of the pages in the
// chain.
void writepages(const std::string &path, const std::vector<pagewriter> &pages) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const pagewriter &write : pages) {
        write(tif);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

// The image is captured by value, so the writer stays valid after the caller's image is changed or
// gone.
pagewriter palettepage(const fixture::image &img) {
    return [img](TIFF *tif) { fixture::writepage(tif, img); };
}

fixture::image sized(uint32_t width, uint32_t length) {
    fixture::image img;
    img.width = width;
    img.length = length;
    return img;
}

// The same seed gives the same bytes on every platform, since the standard fixes the output of
// mt19937. Each byte is the top eight bits of one 32-bit draw.
std::vector<uint8_t> noise(size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> v(bytes);
    for (uint8_t &b : v)
        b = static_cast<uint8_t>(random() >> 24);
    return v;
}

// Fills every strip or tile of the current directory with noise, one
// encoded write each.
void writeblocks(TIFF *tif, unsigned seed) {
    const bool tiled = TIFFIsTiled(tif);
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    // One block's worth of noise serves every block of the page, so blocks of equal size hold
    // equal data.
    const std::vector<uint8_t> data = noise(static_cast<size_t>(size), seed);
    uint32_t length = 0, rowsperstrip = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
    // An unset RowsPerStrip defaults to the largest 32-bit value, meaning one strip for the whole
    // image, so it is cut to the image length. The lower bound of 1 keeps the division below from
    // dividing by zero.
    rowsperstrip = std::max<uint32_t>(std::min(rowsperstrip, length), 1);
    // Strips in one plane, rounded up. With separate planes the strips are numbered through all
    // planes, so the remainder by this count finds a strip's place in its own plane: 10 rows at 3
    // a strip make 4 strips, and strip 7 is the last of the second plane, starting at row 9 with
    // one row left.
    const uint32_t blocksdown = (length + rowsperstrip - 1) / rowsperstrip;
    for (uint32_t b = 0; b < blocks; b++) {
        // The library's write calls take a plain void pointer, hence the cast.
        void *at = const_cast<uint8_t *>(data.data());
        // A short last strip gets its own size: some codecs take no more.
        const uint32_t first = (b % blocksdown) * rowsperstrip;
        // Tiles are written at full size even where they reach past the image edge: a 37 x 29 page
        // in 16 x 16 tiles takes 3 x 2 full tiles.
        const tmsize_t bytes = tiled ? size
                                     : TIFFVStripSize(tif, std::min(rowsperstrip, length - first));
        ASSERT_GE(tiled ? TIFFWriteEncodedTile(tif, b, at, bytes)
                        : TIFFWriteEncodedStrip(tif, b, at, bytes),
                  0);
    }
}

// A page that is not a palette image; 0 leaves a field unset.
struct pageform {
    // The forms in otherkinds are initialised by position, so the order of the members here must
    // not change without changing every form there.
    uint32_t width, length;
    uint16_t bits, samples, photometric, compression;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t predictor = 0, sampleformat = 0, fillorder = 0;
    uint32_t rowsperstrip = 0, tilewidth = 0, tilelength = 0;
    std::function<void(TIFF *)> more = nullptr;  // fields set after the others
};

// The form and seed are captured by value. All fields go in before the first block is written,
// because the library refuses changes to the layout and codec once writing has begun.
pagewriter otherpage(const pageform &f, unsigned seed) {
    return [f, seed](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.length);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, f.planar);
        // Comes before the predictor and the fields in `more`: the library knows a codec's own
        // fields only after that codec has been chosen.
        TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
        if (f.predictor)
            TIFFSetField(tif, TIFFTAG_PREDICTOR, f.predictor);
        if (f.sampleformat)
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, f.sampleformat);
        if (f.fillorder)
            TIFFSetField(tif, TIFFTAG_FILLORDER, f.fillorder);
        // A tile width makes the page tiled, and the tile length must then be given too. Otherwise
        // the page is striped and rowsperstrip is set as it stands, so a striped form has to give
        // a value above 0.
        if (f.tilewidth) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, f.tilewidth);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, f.tilelength);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, f.rowsperstrip);
        }
        // Runs after the codec is set and before the blocks, as the JPEG colour mode decides both
        // the size of a strip and how its samples are read.
        if (f.more)
            f.more(tif);
        writeblocks(tif, seed);
    };
}

// The kinds of page a mixed scan holds, and the fields that decide how
// each decodes.
std::vector<pagewriter> otherkinds() {
    // Declares the fourth sample of an RGB page as unassociated alpha. The field takes a count and
    // an array.
    const auto alpha = [](TIFF *tif) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    };
    // In this mode the codec takes RGB samples and converts them to YCbCr itself, so the noise can
    // be handed over as plain three-byte pixels.
    const auto ycbcr = [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 80);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    };
    // Mode 0 leaves the tables inside each strip and writes no JPEGTables field, which gives the
    // comparison a JPEG page without one.
    const auto notables = [](TIFF *tif) { TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0); };
    // Adds a Deflate pass over the LERC data, a setting that the compression field alone does not
    // show.
    const auto lercdeflate = [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_LERC_ADD_COMPRESSION, LERC_ADD_COMPRESSION_DEFLATE);
    };
    // Other tests pick from this list by index: 0 as the RGB page, 1 as the tiled page and 4 as
    // the JPEG page that gets relabelled. New kinds belong at the end.
    return {
        otherpage({40, 30, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, PLANARCONFIG_CONTIG, 2, 0, 0, 7},
                  1),
        otherpage({37, 29, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE,
                   PLANARCONFIG_CONTIG, 0, 0, 0, 0, 16, 16},
                  2),
        otherpage({64, 40, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, PLANARCONFIG_CONTIG,
                   0, 0, FILLORDER_LSB2MSB, 40},
                  3),
        otherpage({48, 32, 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, PLANARCONFIG_CONTIG, 0, 0, 0,
                   16, 0, 0, ycbcr},
                  4),
        otherpage({24, 16, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG, PLANARCONFIG_CONTIG, 0,
                   0, 0, 8, 0, 0, notables},
                  5),
        otherpage({20, 10, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, PLANARCONFIG_SEPARATE, 0, 0,
                   0, 3, 0, 0, alpha},
                  6),
        otherpage({13, 9, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE,
                   PLANARCONFIG_CONTIG, 2, SAMPLEFORMAT_INT, 0, 4},
                  7),
        otherpage({11, 6, 32, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE,
                   PLANARCONFIG_CONTIG, 3, SAMPLEFORMAT_IEEEFP, 0, 6},
                  8),
        otherpage(
            {30, 20, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, PLANARCONFIG_CONTIG, 0, 0, 0, 20}, 9),
        otherpage({19, 14, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LERC, PLANARCONFIG_CONTIG, 0,
                   0, 0, 5, 0, 0, lercdeflate},
                  10),
    };
}

// Compares fields in groups by the type the library stores through the pointer, since TIFFGetField
// takes untyped arguments: a 16-bit field must get a uint16_t and a 32-bit one a uint32_t. A tag
// put in the wrong group would be read into a variable of the wrong size.
void expectsamefields(TIFF *a, TIFF *b) {
    for (uint32_t tag :
         {TIFFTAG_COMPRESSION, TIFFTAG_PHOTOMETRIC, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_BITSPERSAMPLE,
          TIFFTAG_PLANARCONFIG, TIFFTAG_FILLORDER, TIFFTAG_SAMPLEFORMAT}) {
        uint16_t x = 0, y = 0;
        // The defaulted getter makes a field that is absent in one file equal to the same field
        // written out with its default value in the other.
        TIFFGetFieldDefaulted(a, tag, &x);
        TIFFGetFieldDefaulted(b, tag, &y);
        EXPECT_EQ(x, y) << "field " << tag;
    }
    uint16_t compression = 0;
    TIFFGetFieldDefaulted(a, TIFFTAG_COMPRESSION, &compression);
    // Predictor belongs to certain codecs, and of the pages made here only LZW and Deflate ones
    // carry it, so it is not asked of the others.
    if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE) {
        uint16_t x = 0, y = 0;
        TIFFGetFieldDefaulted(a, TIFFTAG_PREDICTOR, &x);
        TIFFGetFieldDefaulted(b, TIFFTAG_PREDICTOR, &y);
        EXPECT_EQ(x, y) << "predictor";
    }
    for (uint32_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP,
                         TIFFTAG_TILEWIDTH, TIFFTAG_TILELENGTH}) {
        uint32_t x = 0, y = 0;
        // The return values are compared as well, so a field present in one file and missing in
        // the other fails. When both lack it, such as TileWidth on striped pages, x and y both
        // stay 0.
        EXPECT_EQ(TIFFGetField(a, tag, &x), TIFFGetField(b, tag, &y)) << "field " << tag;
        EXPECT_EQ(x, y) << "field " << tag;
    }
    uint16_t na = 0, nb = 0;
    const uint16_t *ka = nullptr, *kb = nullptr;
    TIFFGetFieldDefaulted(a, TIFFTAG_EXTRASAMPLES, &na, &ka);
    TIFFGetFieldDefaulted(b, TIFFTAG_EXTRASAMPLES, &nb, &kb);
    // Stops here on unequal counts, so that the loop cannot read past the end of the shorter
    // array.
    ASSERT_EQ(na, nb);
    for (uint16_t i = 0; i < na; i++)
        EXPECT_EQ(ka[i], kb[i]);
    uint32_t ta = 0, tb = 0;
    const uint8_t *pa = nullptr, *pb = nullptr;
    // JPEGTables is a field of the JPEG codec, so it is asked for only on such pages. The pointer
    // it returns belongs to the handle.
    const bool hasa = compression == COMPRESSION_JPEG &&
                      TIFFGetField(a, TIFFTAG_JPEGTABLES, &ta, &pa);
    const bool hasb = compression == COMPRESSION_JPEG &&
                      TIFFGetField(b, TIFFTAG_JPEGTABLES, &tb, &pb);
    ASSERT_EQ(hasa, hasb) << "JPEGTables";
    if (hasa) {
        // Comparing vectors checks the length of the tables along with their bytes.
        EXPECT_EQ(std::vector<uint8_t>(pa, pa + ta), std::vector<uint8_t>(pb, pb + tb));
    }
}

// Every block of the current directories: the same stored bytes, and
// the same pixels decoded.
void expectsameblocks(TIFF *a, TIFF *b) {
    const bool tiled = TIFFIsTiled(a);
    ASSERT_EQ(tiled, TIFFIsTiled(b) != 0);
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(a) : TIFFNumberOfStrips(a);
    ASSERT_EQ(blocks, tiled ? TIFFNumberOfTiles(b) : TIFFNumberOfStrips(b));
    for (uint32_t s = 0; s < blocks; s++) {
        // The stored, compressed size; this call takes strip and tile numbers alike.
        const uint64_t bytes = TIFFGetStrileByteCount(a, s);
        ASSERT_EQ(bytes, TIFFGetStrileByteCount(b, s)) << "block " << s;
        std::vector<uint8_t> x(bytes), y(bytes);
        const tmsize_t n = static_cast<tmsize_t>(bytes);
        // Raw reads return the bytes as they lie in the file, undecoded. Equality here shows that
        // a block was copied rather than decoded and encoded again.
        ASSERT_EQ(tiled ? TIFFReadRawTile(a, s, x.data(), n) : TIFFReadRawStrip(a, s, x.data(), n),
                  n);
        ASSERT_EQ(tiled ? TIFFReadRawTile(b, s, y.data(), n) : TIFFReadRawStrip(b, s, y.data(), n),
                  n);
        EXPECT_EQ(x, y) << "stored block " << s;
        // Taken anew on each call, because the JPEG colour mode of the handle changes the decoded
        // size.
        const tmsize_t size = tiled ? TIFFTileSize(a) : TIFFStripSize(a);
        // Cleared to zero so that the part a short last strip leaves unfilled compares equal. On
        // the 40 x 30 RGB page with 7 rows a strip, a buffer holds 840 bytes, but the fifth strip
        // has 2 rows and fills 240 of them.
        x.assign(static_cast<size_t>(size), 0);
        y.assign(static_cast<size_t>(size), 0);
        const tmsize_t gotx = tiled ? TIFFReadEncodedTile(a, s, x.data(), size)
                                    : TIFFReadEncodedStrip(a, s, x.data(), size);
        const tmsize_t goty = tiled ? TIFFReadEncodedTile(b, s, y.data(), size)
                                    : TIFFReadEncodedStrip(b, s, y.data(), size);
        ASSERT_GT(gotx, 0);
        ASSERT_EQ(gotx, goty);
        EXPECT_EQ(x, y) << "decoded block " << s;
    }
}

// Needs both handles already set to the directories to compare. A YCbCr page goes through the
// blocks twice, first as the samples stored and then as RGB.
void expectcopied(TIFF *a, TIFF *b) {
    expectsamefields(a, b);
    expectsameblocks(a, b);
    uint16_t photometric = 0;
    TIFFGetField(a, TIFFTAG_PHOTOMETRIC, &photometric);
    if (photometric == PHOTOMETRIC_YCBCR) {  // upsampled to RGB by the library too
        // This changes how the handle decodes and nothing in the file, so it must be set on both
        // handles for the second pass to compare like with like.
        TIFFSetField(a, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(b, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        expectsameblocks(a, b);
    }
}

// The interleaved RGB of directory `dir` of a contiguous RGB output.
std::vector<uint8_t> pagergb(const std::string &path, tdir_t dir) {
    // Stays empty if the file or directory cannot be opened, and ends early if a row cannot be
    // read, so a failure shows up as a mismatch in the caller's comparison.
    std::vector<uint8_t> rgb;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif || !TIFFSetDirectory(tif, dir)) {
        if (tif)
            TIFFClose(tif);
        return rgb;
    }
    uint32_t width = 0, length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < length; y++) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0)
            break;
        // Takes three bytes per pixel, so the page must hold 8-bit RGB with its samples
        // interleaved.
        rgb.insert(rgb.end(), row.begin(), row.begin() + 3 * size_t{width});
    }
    TIFFClose(tif);
    return rgb;
}

// Counts every directory in the main chain, reduced images and masks included. A file that cannot
// be opened counts as 0.
int directories(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return 0;
    const int n = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return n;
}

TEST_F(pages, everypageofthechainwithaandthefirstwithout) {
    // The pages differ in size, and some in depth or codec, so a page missing, doubled or out of
    // order cannot pass for another.
    fixture::image first = sized(7, 5), second = sized(12, 3), third = sized(5, 9);
    second.bitspersample = 4;
    third.bitspersample = 1;
    third.compression = COMPRESSION_LZW;
    fixture::image reduced = sized(3, 2);
    reduced.fields = [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    };
    // Not its page's size, so not carried as its mask image: left out.
    fixture::image mask = sized(4, 3);
    mask.fields = [](TIFF *tif) { TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_MASK); };
    fixture::image scanned = sized(6, 4);  // a page, as scanners mark one
    scanned.fields = [](TIFF *tif) { TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE); };
    struct c {
        std::vector<fixture::image> chain;
        std::vector<std::string> options;
        std::vector<fixture::image> want;  // the output's pages
        int leftout = 0;                   // the pages the warning names
    };
    // The number left out counts only real pages after the first. In the chain first, reduced,
    // mask, second it is 1, and in the longer one with the scanned page it is 2, for second and
    // scanned; with no other page there is no warning.
    const std::vector<c> cases = {
        {{first, second, third}, {}, {first}, 2},
        {{first, second, third}, {"-q"}, {first}},
        {{first, second, third}, {"-a"}, {first, second, third}},
        {{first, second, third}, {"-a", "-j", "1"}, {first, second, third}},
        {{first, reduced, mask, second}, {"-a"}, {first, second}},
        {{first, reduced, mask, second}, {}, {first}, 1},
        {{first, reduced, scanned, mask}, {"-a"}, {first, scanned}},
        {{first, second, reduced, mask, scanned, reduced}, {"-c", "lzw"}, {first}, 2},
        {{first, reduced, mask}, {}, {first}},
        {{first}, {"-a"}, {first}},
        {{first}, {}, {first}},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.options) + " " + std::to_string(k.chain.size()));
        std::vector<pagewriter> writers;
        for (const fixture::image &img : k.chain)
            writers.push_back(palettepage(img));
        writepages(in(), writers);
        std::vector<std::string> args = k.options;
        args.push_back(in());
        args.push_back(out());
        const harness::result r = harness::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares the whole error output, so any extra message fails the case too.
        EXPECT_EQ(r.err, k.leftout == 0
                             ? ""
                             : in() +
                                   ": Warning, only the first page is converted, "
                                   "leaving out " +
                                   std::to_string(k.leftout) + " more; -a converts them all.\n");
        ASSERT_EQ(directories(out()), static_cast<int>(k.want.size()));
        for (size_t p = 0; p < k.want.size(); p++)
            EXPECT_EQ(pagergb(out(), static_cast<tdir_t>(p)),
                      fixture::expected(k.want[p], fixture::narrow()))
                << "page " << p;
    }
}

TEST_F(pages, otherpagesarecopiedunchangedwhatevercsays) {
    const fixture::image palette = sized(23, 11);
    // Palette pages stand at both ends with the ten other kinds between them, so the output holds
    // expanded and copied pages next to each other.
    std::vector<pagewriter> chain = {palettepage(palette)};
    for (const pagewriter &w : otherkinds())
        chain.push_back(w);
    chain.push_back(palettepage(palette));
    writepages(in(), chain);
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-a", "-c", "lzw"},
          {"-a", "-q", "-c", "zip:2", "-p", "separate"},  // -q: Deflate's legacy warning
          {"-a", "-c", "jpeg"},
          {"-a"}}) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> args = options;
        args.push_back(in());
        args.push_back(out());
        const harness::result r = harness::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(directories(out()), static_cast<int>(chain.size()));
        TIFF *a = TIFFOpen(in().c_str(), "r");
        TIFF *b = TIFFOpen(out().c_str(), "r");
        ASSERT_TRUE(a && b);
        // The first and last pages are the expanded ones. JPEG output may be stored as YCbCr, so
        // both photometrics pass, but there must be three samples.
        for (tdir_t d : {tdir_t{0}, static_cast<tdir_t>(chain.size() - 1)}) {
            ASSERT_TRUE(TIFFSetDirectory(b, d));
            uint16_t photometric = 0, samples = 0;
            TIFFGetField(b, TIFFTAG_PHOTOMETRIC, &photometric);
            TIFFGetField(b, TIFFTAG_SAMPLESPERPIXEL, &samples);
            EXPECT_TRUE(photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR);
            EXPECT_EQ(samples, 3);
        }
        // Every page between the two palette pages must match its source, whatever codec the
        // options name.
        for (tdir_t d = 1; d + 1 < chain.size(); d++) {
            SCOPED_TRACE("page " + std::to_string(d));
            ASSERT_TRUE(TIFFSetDirectory(a, d));
            ASSERT_TRUE(TIFFSetDirectory(b, d));
            expectcopied(a, b);
        }
        TIFFClose(a);
        TIFFClose(b);
    }
    // Pixels are checked on a run of their own with LZW, because the JPEG run above is lossy and
    // could not match exactly.
    ASSERT_EQ(harness::run({"-a", "-c", "lzw", in(), out()}).status, 0);
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(palette, fixture::narrow()));
    EXPECT_EQ(harness::readrgb(out()).compression, COMPRESSION_LZW);

    // Each kind as the output's first directory too, which the library
    // sets up apart (a JPEG one gets tables reserved, for one).
    for (size_t k = 0; k < otherkinds().size(); k++) {
        SCOPED_TRACE("kind " + std::to_string(k));
        writepages(in(), {otherkinds()[k], palettepage(palette)});
        const harness::result r = harness::run({"-a", in(), out()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        TIFF *a = TIFFOpen(in().c_str(), "r");
        TIFF *b = TIFFOpen(out().c_str(), "r");
        ASSERT_TRUE(a && b);
        expectcopied(a, b);
        TIFFClose(a);
        TIFFClose(b);
        // The palette page behind the copied one must still be expanded, and its exact pixels are
        // compared.
        EXPECT_EQ(pagergb(out(), 1), fixture::expected(palette, fixture::narrow()));
    }
}

// The next-directory offset of the first directory of a little-endian
// classic TIFF.
size_t nextoffsetat(const std::string &bytes) {
    // Bytes 4 to 7 of the header hold the offset of the first directory.
    const size_t ifd = fixture::get32(bytes, 4);
    // A directory is a 2-byte entry count, 12 bytes per entry and then the next offset: at offset
    // 8 with 10 entries, that is 8 + 2 + 120 = 130. The mask keeps the count and drops the two
    // bytes of the first entry that get32 reads with it.
    return ifd + 2 + 12 * size_t{fixture::get32(bytes, ifd) & 0xFFFF};
}

TEST_F(pages, apagethatcannotbeconvertedrefusestherunwithnothingwritten) {
    fixture::image good = sized(7, 5), threebits = good, twosamples = good, nomap = good;
    threebits.bitspersample = 3;
    twosamples.samplesperpixel = 2;
    nomap.bitspersample = 4;  // which the library will not read without its colormap
    nomap.hascolormap = false;
    const pagewriter rgb = otherkinds()[0];
    struct c {
        std::vector<pagewriter> chain;
        std::string message;  // the tool's own line, after any of the library's
        // Without -a a bad later page does no harm and the run gives 0. Only a chain whose first
        // page is bad gives 255.
        int withouta;         // the status of a run without -a
        std::function<void(std::string &)> patch = nullptr;  // of the file's bytes
    };
    // The first directory's next offset past the end of the file.
    const auto cut = [](std::string &bytes) {
        fixture::put32(bytes, nextoffsetat(bytes), static_cast<uint32_t>(bytes.size() + 4096));
    };
    // The first page relabelled as old-style JPEG.
    const auto oldjpeg = [](std::string &bytes) {
        // The value of a classic entry starts 8 bytes in, after tag, type and count. Old-style
        // JPEG is 6 and replaces 7, so changing the low byte is enough.
        bytes.at(fixture::entryat(bytes, TIFFTAG_COMPRESSION) + 8) = COMPRESSION_OJPEG;
    };
    const std::string name = in();
    // The chain of two RGB pages is refused even with -a, though each could be copied: there is no
    // palette page among them.
    const std::vector<c> cases = {
        {{palettepage(good), palettepage(threebits)},
         name + ", page 2: Sorry, can only handle 8-bit images.\n",
         0},
        {{palettepage(good), rgb, palettepage(twosamples)},
         name + ", page 3: Sorry, can only handle one sample per pixel.\n",
         0},
        {{rgb, rgb}, name + ": Expecting a palette image.\n", 255},
        {{palettepage(good), palettepage(nomap)}, name + ": Directory 2 cannot be read.\n", 0},
        {{palettepage(good), palettepage(good)}, name + ": Directory 2 cannot be read.\n", 0, cut},
        {{otherkinds()[4], palettepage(good)},
         name + ": Sorry, a page of compression 6 cannot be copied unchanged.\n",
         255,
         oldjpeg},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.message);
        writepages(in(), k.chain);
        if (k.patch) {
            std::string bytes = harness::readfile(in());
            k.patch(bytes);
            harness::writefile(in(), bytes);
        }
        for (const char *threads : {"1", "4"}) {
            const harness::result r = harness::run({"-a", "-j", threads, in(), out()});
            EXPECT_EQ(r.status, 255);
            // Must hold before the next line, whose start position would wrap around if the output
            // were shorter than the message.
            ASSERT_GE(r.err.size(), k.message.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - k.message.size()), k.message);
            // The input is the one file left, so neither an output nor a temporary file remains
            // after a refused run.
            EXPECT_EQ(harness::listdir(path(".")), std::vector<std::string>{"in.tif"});
        }
        EXPECT_EQ(harness::run({in(), out()}).status, k.withouta);
        // The run without -a may have written an output, which would spoil the directory listing
        // in the next case.
        unlink(out().c_str());
    }
}

TEST_F(pages, pagenumberisrewrittentoeachpagesplace) {
    // Takes the image by value, so `plain` itself stays without a PageNumber.
    auto numbered = [](fixture::image img, int n, int total) {
        img.fields = [n, total](TIFF *tif) { TIFFSetField(tif, TIFFTAG_PAGENUMBER, n, total); };
        return img;
    };
    fixture::image plain = sized(4, 3);
    // Carries a PageNumber of its own but is no page, so it must neither appear in the output nor
    // count towards the total.
    fixture::image reduced = sized(2, 2);
    reduced.fields = [](TIFF *tif) {
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, 1, 9);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    };
    pageform rgbform{8, 4, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE};
    rgbform.rowsperstrip = 4;
    rgbform.more = [](TIFF *tif) { TIFFSetField(tif, TIFFTAG_PAGENUMBER, 7, 9); };
    writepages(in(),
               {palettepage(numbered(plain, 4, 9)), palettepage(reduced), otherpage(rgbform, 1),
                palettepage(plain), palettepage(numbered(plain, 0, 0))});
    struct c {
        std::vector<std::string> options;
        std::vector<int> want;  // per page: n and total, or -1 for none
    };
    // Five directories hold four pages. With -a the numbered ones become 0, 1 and 3 of 4, counted
    // from 0, while the third page gets no number because it had none. Without -a the first page
    // keeps its 4 of 9.
    for (const c &k : std::vector<c>{{{"-a"}, {0, 4, 1, 4, -1, -1, 3, 4}}, {{}, {4, 9}}}) {
        std::vector<std::string> args = k.options;
        args.push_back(in());
        args.push_back(out());
        ASSERT_EQ(harness::run(args).status, 0);
        TIFF *tif = TIFFOpen(out().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::vector<int> got;
        // TIFFOpen has already read the first directory, so the loop looks at it before moving on.
        do {
            uint16_t n = 0, total = 0;
            if (TIFFGetField(tif, TIFFTAG_PAGENUMBER, &n, &total)) {
                got.push_back(n);
                got.push_back(total);
            } else {
                got.insert(got.end(), {-1, -1});
            }
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
        EXPECT_EQ(got, k.want) << ::testing::PrintToString(k.options);
    }
}

TEST_F(pages, theoutputisthesamebytesforanynumberofthreads) {
    fixture::image large = sized(2000, 1500);
    large.compression = COMPRESSION_ADOBE_DEFLATE;
    large.rowsperstrip = 16;
    fixture::image small = sized(33, 17);
    small.bitspersample = 4;
    // Mixes a small page, two large ones of 94 strips each and a copied tiled page, so work of
    // very different size has to come out in page order.
    writepages(in(), {palettepage(small), palettepage(large), otherkinds()[1], palettepage(large)});
    for (const char *codec : {"zip:2", "jpeg", "none"}) {
        SCOPED_TRACE(codec);
        // The run with one thread is the reference for all the others with this codec.
        ASSERT_EQ(harness::run({"-a", "-c", codec, "-j", "1", in(), path("one.tif")}).status, 0);
        for (const char *threads : {"3", "15"}) {
            ASSERT_EQ(harness::run({"-a", "-c", codec, "-j", threads, in(), out()}).status, 0);
            // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of
            // file data.
            EXPECT_TRUE(harness::readfile(out()) == harness::readfile(path("one.tif"))) << threads;
        }
        // Without -j the tool picks the number of threads itself, and the bytes must still be the
        // same.
        ASSERT_EQ(harness::run({"-a", "-c", codec, in(), out()}).status, 0);
        EXPECT_TRUE(harness::readfile(out()) == harness::readfile(path("one.tif")));
        EXPECT_EQ(directories(out()), 4);
    }
    // Reads the output of the last codec in the list, so that codec has to be lossless for the
    // pixels to match.
    EXPECT_EQ(pagergb(out(), 3), fixture::expected(large, fixture::narrow()));
}

TEST_F(pages, memorystaysthatofonepage) {
    if (harness::sanitized)
        GTEST_SKIP() << "shadow memory and quarantine inflate peaks";
    fixture::image big = sized(4000, 4000);
    big.fill = 7;
    big.compression = COMPRESSION_ADOBE_DEFLATE;
    big.rowsperstrip = 64;
    fixture::write(path("one.tif"), big);
    // The same image written four times over, so the number of pages is the only difference
    // between the two inputs.
    big.pages = 4;
    fixture::write(in(), big);
    const harness::result one = harness::run({"-a", "-c", "lzw", path("one.tif"), out()});
    const harness::result four = harness::run({"-a", "-c", "lzw", in(), out()});
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(four.status, 0);
    EXPECT_EQ(directories(out()), 4);
    // Four pages of 48 MB of RGB each, in about the memory of one.
    EXPECT_LT(four.maxrsskb, one.maxrsskb + 2 * 1024);
}

// The output's format is decided once for the whole file, from the sum of
// its pages' worst cases: LZW at its worst takes half again, so one page of
// 40000 x 12000 (1.4 GB of pixels, 2.2 GB at worst) stays classic TIFF, and
// two need BigTIFF; overview levels and copied pages count too.
TEST(worstpages, thesumofeverypageandleveldecidesbigtiff) {
    quorbel::page one;
    one.plan.width = 40000;
    one.plan.length = 12000;
    one.plan.blockrows = 64;
    one.plan.planes = 1;
    one.plan.opts.compression = COMPRESSION_LZW;
    const uint64_t image = quorbel::worstoutput(one.plan);
    // Above 2 GiB, twice this passes the 4 GiB that the 32-bit offsets of classic TIFF can reach,
    // which the check on two pages relies on.
    ASSERT_GT(image, uint64_t{2} << 30);
    EXPECT_EQ(quorbel::worstpages({one}), image);
    EXPECT_FALSE(quorbel::needsbigtiff(quorbel::worstpages({one})));
    EXPECT_EQ(quorbel::worstpages({one, one}), 2 * image);
    EXPECT_TRUE(quorbel::needsbigtiff(quorbel::worstpages({one, one})));

    quorbel::page copied;  // a copied page counts its blocks, not its plan
    copied.expand = false;
    // Given a large plan on purpose: if the plan were counted, the sum would be far more than
    // 12345 above the first page.
    copied.plan = one.plan;
    copied.copy.worstbytes = 12345;
    EXPECT_EQ(quorbel::worstpages({one, copied}), image + 12345);

    quorbel::page levels = one;  // each overview level at its own size
    quorbel::outputimage half;
    half.plan = one.plan;
    half.plan.width = 20000;
    half.plan.length = 6000;
    // The same level is entered twice, so the sum must take in each entry and not just the first.
    levels.overviews.levels = {half, half};
    const uint64_t level = quorbel::worstoutput(half.plan);
    EXPECT_EQ(quorbel::worstpages({levels}), image + 2 * level);
    EXPECT_EQ(quorbel::worstpages({}), 0u);
}

}  // namespace
