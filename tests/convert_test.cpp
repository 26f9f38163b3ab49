// The conversion end to end on the built tool: layouts, strips, the
// tests on the input, output faults and exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "harness.h"

namespace {

// Each test describes a palette image as a fixture::image, has the tool convert in() to out(), and
// compares the exit status, the messages and the pixels read back with what the fixture computes
// for the same image. Status 255 stands for a fault of the input and 254 for one of the output, so
// a test of a fault also pins which side is blamed. Within a test the cases share in() and out(),
// so what one case leaves behind is there for the next.
class convert : public harness::scratch {};

fixture::image sized(uint32_t width, uint32_t length) {
    fixture::image img;
    img.width = width;
    img.length = length;
    return img;
}

// Without -r, or with a value below 1, a strip gets as many whole rows as fit in 8192 bytes. A
// contiguous row of 37 pixels takes 3 * 37 = 111 bytes, giving 73 rows; a row of a single plane
// takes 37, giving 221.
TEST_F(convert, expandsbothlayoutsintostripsofanyheight) {
    struct c {
        uint32_t width, length;
        std::vector<std::string> options;
        // The tag's value as read back, not cut to the image: 500 stays 500 for 11 rows.
        uint32_t rowsperstrip;
        uint16_t planarconfig;
    };
    const std::vector<c> cases = {
        {37, 11, {}, 8192 / 111, 1},
        {37, 11, {"-p", "separate"}, 8192 / 37, 2},
        {1000, 21, {}, 2, 1},                  // short last strip
        {1000, 21, {"-p", "separate"}, 8, 2},  // 8, 8, 5 rows per plane
        {37, 11, {"-r", "4"}, 4, 1},
        {37, 11, {"-p", "separate", "-r", "4"}, 4, 2},
        {37, 11, {"-p", "separate", "-r", "1"}, 1, 2},
        {37, 11, {"-p", "separate", "-r", "500"}, 500, 2},
        {37, 11, {"-r", "0"}, 8192 / 111, 1},  // below 1: the default
        {37, 11, {"-r", "-7"}, 8192 / 111, 1},
        {37, 1, {"-p", "separate", "-r", "4"}, 4, 2},
        {1, 1, {}, 8192 / 3, 1},
        {1, 9, {"-p", "contig", "-r", "2"}, 2, 1},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.options) + " " + std::to_string(k.width) + "x" +
                     std::to_string(k.length));
        const fixture::image img = sized(k.width, k.length);
        const harness::result r = convertwith(img, k.options);
        ASSERT_EQ(r.status, 0) << r.err;
        // Falling back from -r 0 or -r -7 has to be silent too.
        EXPECT_EQ(r.err, "");
        const harness::rgbimage got = harness::readrgb(out());
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.width, k.width);
        EXPECT_EQ(got.length, k.length);
        EXPECT_EQ(got.photometric, PHOTOMETRIC_RGB);
        EXPECT_EQ(got.planarconfig, k.planarconfig);
        EXPECT_EQ(got.rowsperstrip, k.rowsperstrip);
        EXPECT_EQ(got.compression, COMPRESSION_NONE);
        // One expectation serves both layouts, so it holds no trace of how the planes were stored.
        const auto want = fixture::expected(img, fixture::narrow());
        EXPECT_EQ(got.rgb, want);
        EXPECT_TRUE(harness::independentlymatches(out(), want, k.width, k.length));
    }
}

TEST_F(convert, mapsindex0andindex255throughtheirownentries) {
    fixture::image img = sized(2, 1);
    // The higher index comes first, so the output must begin with entry 255's colour and a table
    // read from the wrong end shows.
    img.pixels = {255, 0};
    fixture::colormap m = fixture::wide();
    // Multiplying by 257 repeats a byte in both halves of a 16-bit entry: 250 * 257 is 0xFAFA,
    // which narrows back to 250.
    m.red[0] = 1 * 257, m.green[0] = 2 * 257, m.blue[0] = 3 * 257;
    m.red[255] = 250 * 257, m.green[255] = 251 * 257, m.blue[255] = 252 * 257;
    img.map = m;
    for (const char *layout : {"contig", "separate"}) {
        ASSERT_EQ(convertwith(img, {"-p", layout}).status, 0);
        EXPECT_EQ(harness::readrgb(out()).rgb, (std::vector<uint8_t>{250, 251, 252, 1, 2, 3}));
    }
}

TEST_F(convert, rejectsunsuitableinputwithonemessageandnooutput) {
    // Still carries its colormap, so the refusal must come from the photometric tag and not from a
    // missing map.
    fixture::image notpalette = sized(4, 4);
    notpalette.photometric = PHOTOMETRIC_MINISBLACK;
    fixture::image notpalettenomap = notpalette;
    notpalettenomap.hascolormap = false;
    // The library reads an 8-bit palette image without a colormap as
    // greyscale, and refuses to open a 4-bit one.
    fixture::image nomap = sized(4, 4);
    nomap.hascolormap = false;
    fixture::image nomap4bit = nomap;
    nomap4bit.bitspersample = 4;
    // 3 and 12 bits lie outside the depths 1, 4, 8 and 16 that blocks_test.cpp converts.
    fixture::image threebit = sized(4, 4);
    threebit.bitspersample = 3;
    fixture::image twelvebit = sized(4, 4);
    twelvebit.bitspersample = 12;
    fixture::image alpha = sized(4, 4);
    alpha.samplesperpixel = 2;
    struct c {
        fixture::image img;
        // What follows the input's name; the whole of stderr is compared, so a second message
        // fails the case.
        std::string message;
    };
    const std::vector<c> cases = {
        {notpalette, ": Expecting a palette image.\n"},
        {notpalettenomap, ": Expecting a palette image.\n"},
        {nomap, ": Expecting a palette image.\n"},
        // The library refuses it, in a message of its own given the name.
        {nomap4bit, ": MissingRequired: TIFF directory is missing required \"Colormap\" field.\n"},
        {threebit, ": Sorry, can only handle 8-bit images.\n"},
        {twelvebit, ": Sorry, can only handle 8-bit images.\n"},
        {alpha, ": Sorry, can only handle one sample per pixel.\n"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.message);
        // A refusal must come before the output is opened for writing, which would empty a file
        // already there.
        for (bool existing : {false, true}) {
            unlink(out().c_str());
            if (existing)
                harness::writefile(out(), "keep me");
            const harness::result r = convertwith(k.img, {});
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, in() + k.message);
            if (existing)
                EXPECT_EQ(harness::readfile(out()), "keep me");
            else
                EXPECT_FALSE(harness::exists(out()));
        }
    }
}

TEST_F(convert, aninputthatcannotbeopenedleavestheoutputalone) {
    harness::writefile(out(), "keep me");
    harness::writefile(path("empty.tif"), "");
    harness::writefile(path("junk.tif"), "this is not a TIFF file at all");
    for (const std::string &name :
         {path("missing.tif"), path("empty.tif"), path("junk.tif"), path("")}) {
        const harness::result r = harness::run({name, out()});
        EXPECT_EQ(r.status, 255) << name;
        // The run has to end at the failed open, before the test for a palette image.
        EXPECT_EQ(r.err.find("Expecting"), std::string::npos);
        EXPECT_EQ(harness::readfile(out()), "keep me");
    }
}

TEST_F(convert, anoutputthatcannotbecreatedgives254) {
    fixture::write(in(), sized(4, 4));
    const std::string before = harness::readfile(in());
    for (const std::string &name : {path("no/such/dir/out.tif"), path("")}) {
        const harness::result r = harness::run({in(), name});
        EXPECT_EQ(r.status, 254) << name;
        // The message must not begin with the input's name, since the input is not at fault.
        EXPECT_EQ(r.err.find(in() + ":"), std::string::npos) << r.err;
    }
    EXPECT_EQ(harness::readfile(in()), before);
}

TEST_F(convert, refusestowriteovertheinput) {
    fixture::write(in(), sized(4, 4));
    const std::string before = harness::readfile(in());
    ASSERT_EQ(symlink(in().c_str(), path("soft.tif").c_str()), 0);
    ASSERT_EQ(link(in().c_str(), path("hard.tif").c_str()), 0);
    // Comparing names is not enough: the soft link and the longer spelling lead to the same path,
    // but the hard link is a path in its own right, so only the file's identity gives it away.
    for (const std::string &name :
         {in(), path("soft.tif"), path("hard.tif"), path(".") + "/in.tif"}) {
        const harness::result r = harness::run({in(), name});
        EXPECT_EQ(r.status, 254) << name;
        EXPECT_EQ(r.err, in() + ": Input and output are the same file.\n");
        // Checked after every run, as opening the output for writing would already have emptied
        // the input.
        EXPECT_EQ(harness::readfile(in()), before);
    }
}

TEST_F(convert, convertsonlythefirstimage) {
    fixture::image img = sized(5, 3);
    img.pages = 3;
    ASSERT_EQ(convertwith(img, {}).status, 0);
    const harness::rgbimage got = harness::readrgb(out());
    EXPECT_EQ(got.directories, 1);
    EXPECT_EQ(got.rgb, fixture::expected(img, fixture::narrow()));
}

TEST_F(convert, azerolengthimageisrefusedbythelibrary) {
    // libtiff will not open an image without strips; nothing is created.
    const harness::result r = convertwith(sized(6, 0), {});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(harness::exists(out()));
}

TEST_F(convert, anoutputthatfillsupgives254) {
    const fixture::image img = sized(300, 200);  // 180,000 bytes of RGB
    for (const char *layout : {"contig", "separate"})
        for (long long limit : {100LL, 50000LL, 179000LL}) {
            const harness::result r = convertwith(img, {"-p", layout}, {limit});
            EXPECT_EQ(r.status, 254) << layout << " " << limit << r.err;
        }
}

TEST_F(convert, atruncatedinputgives255andnooutput) {
    fixture::image img = sized(300, 200);
    // With the directory ahead of the pixels, cutting the tail loses pixels only; the file still
    // opens and the fault appears while reading them.
    img.directoryfirst = true;
    fixture::write(in(), img);
    const std::string whole = harness::readfile(in());
    for (const char *layout : {"contig", "separate"}) {
        // The file must be longer than 30,000 bytes, or the unsigned subtraction wraps and substr
        // copies it whole.
        harness::writefile(path("cut.tif"), whole.substr(0, whole.size() - 30000));
        const harness::result r = harness::run({"-p", layout, path("cut.tif"), out()});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_FALSE(harness::exists(out()));
    }
}

}  // namespace
