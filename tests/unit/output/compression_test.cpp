// The output's compression, predictor, JPEG settings and photometric.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "blocks.h"
#include "compression.h"
#include "fixture.h"
#include "harness.h"

namespace {

// Runs the tool with many -c forms on small generated images and compares the tags and decoded
// pixels of its output with tables of cases; choosephotometric alone is also called directly. An
// end-to-end test fills a fixture::image, converts it, and reads the result back with
// harness::readrgb or the TIFF library. Lossless codecs must return the exact colours, JPEG only
// close ones, as psnr measures. Conversions within a test replace the same output file, so each
// result is read before the next run. Refusals are checked by exit status, message and the absence
// of an output file.
TEST(choosephotometric, ycbcronlyforcontiguousrgbjpeg) {
    struct c {
        uint16_t compression;
        int colormode, planar, photometric;
    };
    // Compression 7 is JPEG, and photometric 6 is YCbCr and 2 RGB. Only the first row gives 6;
    // changing its colour mode to 0, its planar configuration to 2 or its codec gives 2.
    for (const c &k : {c{7, 1, 1, 6}, c{7, 0, 1, 2}, c{7, 1, 2, 2}, c{7, 0, 2, 2}, c{5, 1, 1, 2},
                       c{1, 1, 1, 2}, c{0xFFFF, 1, 1, 2}}) {
        quorbel::settings s;
        s.compression = k.compression;
        s.jpegcolormode = k.colormode;
        s.planarconfig = k.planar;
        EXPECT_EQ(quorbel::choosephotometric(s), k.photometric)
            << k.compression << " " << k.colormode << " " << k.planar;
    }
}

class compression : public harness::scratch {};

// A smooth image, for which JPEG at a sane quality stays close.
fixture::image smooth(uint32_t width, uint32_t length) {
    fixture::image img;
    img.width = width;
    img.length = length;
    fixture::colormap m;
    // The channels run in different directions: red rises from 0 to 255, green falls, and blue
    // climbs from 128 to 255. The factor 257 makes full 16-bit values that divide back exactly,
    // and the largest, 255 * 257 = 65535, still fits.
    for (int i = 0; i < 256; i++) {
        m.red.push_back(static_cast<uint16_t>(i * 257));
        m.green.push_back(static_cast<uint16_t>((255 - i) * 257));
        m.blue.push_back(static_cast<uint16_t>((128 + i / 2) * 257));
    }
    img.map = m;
    // Indices grow along both axes and stay within the colormap, as x + y is at most width +
    // length - 2. At 96 x 64 the last pixel is 158 * 255 / 160 = 251.
    for (uint32_t y = 0; y < length; y++)
        for (uint32_t x = 0; x < width; x++)
            img.pixels.push_back(static_cast<uint8_t>((x + y) * 255 / (width + length)));
    return img;
}

// Both images must be equally long and not empty: the loop runs over the size of a and reads b at
// the same places, and the sum is divided by that size.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        sum += (a[i] - b[i]) * double(a[i] - b[i]);
    const double mse = sum / a.size();
    // Equal images have no error to divide by, so they get a fixed 99 dB, above the threshold used
    // below.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(compression, losslessmatrixdecodesexactly) {
    // Each name goes with the Compression code its file must carry. Note that zip and deflate
    // differ in the code, 32946 against 8, and that a :2 suffix changes the predictor but not the
    // code.
    const std::vector<std::pair<std::string, uint16_t>> codecs = {
        {"none", 1},     {"packbits", 32773}, {"lzw", 5},      {"lzw:2", 5},
        {"zip", 32946},  {"zip:2", 32946},    {"zstd", 50000}, {"zstd:2", 50000},
        {"lzma", 34925}, {"lzma:2", 34925},   {"deflate", 8},  {"deflate:2", 8}};
    fixture::image img;
    // Neither side is a round number: at 7 rows a strip, 45 rows make six full strips and a last
    // one of 3, so a short strip is covered.
    img.width = 123;
    img.length = 45;
    const auto want = fixture::expected(img, fixture::narrow());
    for (const auto &[codec, code] : codecs)
        for (const char *layout : {"contig", "separate"})
            for (const std::vector<std::string> &strip :
                 {std::vector<std::string>{}, {"-r", "1"}, {"-r", "7"}}) {
                std::vector<std::string> options = {"-c", codec, "-p", layout};
                options.insert(options.end(), strip.begin(), strip.end());
                SCOPED_TRACE(::testing::PrintToString(options));
                const harness::result r = convertwith(img, options);
                ASSERT_EQ(r.status, 0) << r.err;
                const harness::rgbimage got = harness::readrgb(path("out.tif"));
                ASSERT_TRUE(got.ok);
                EXPECT_EQ(got.compression, code);
                // The last character of the name is enough to tell the predictor, because no plain
                // codec name in the table ends in 2.
                EXPECT_EQ(got.predictor, codec.back() == '2' ? 2 : 1);
                EXPECT_EQ(got.photometric, PHOTOMETRIC_RGB);
                EXPECT_EQ(got.rgb, want);
                // Only uncompressed, zip and lzma files get this second comparison here. The other
                // codecs rest on readrgb alone in this test; code 8 gets the comparison in the
                // deflate test further down.
                if (code == 1 || code == 32946 || code == 34925) {
                    EXPECT_TRUE(harness::independentlymatches(path("out.tif"), want, img.width,
                                                              img.length));
                }
            }
}

TEST_F(compression, jpegkeepsqualityandtherightphotometric) {
    const fixture::image img = smooth(96, 64);
    // The expected colours come from the image's own map divided by 257, not from the fixture's
    // default map as in the lossless test.
    const auto want = fixture::expected(img, fixture::divided(img.map));
    struct c {
        std::vector<std::string> options;
        uint16_t photometric;
    };
    // YCbCr is expected only for contiguous output without the r flag; r or separate planes give
    // RGB. Strips of 7 or 1 rows are no multiple of JPEG's 8-row blocks and must still convert.
    for (const c &k : std::vector<c>{{{"-c", "jpeg"}, 6},
                                     {{"-c", "jpeg:r"}, 2},
                                     {{"-c", "jpeg:90r"}, 2},
                                     {{"-c", "jpeg", "-p", "separate"}, 2},
                                     {{"-c", "jpeg:r", "-p", "separate"}, 2},
                                     {{"-c", "jpeg", "-r", "7"}, 6},
                                     {{"-c", "jpeg", "-p", "separate", "-r", "1"}, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(k.options));
        const harness::result r = convertwith(img, k.options);
        ASSERT_EQ(r.status, 0) << r.err;
        const harness::rgbimage got = harness::readrgb(path("out.tif"));
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.compression, COMPRESSION_JPEG);
        EXPECT_EQ(got.photometric, k.photometric);
        // 30 dB is a mean squared error of about 65, or roughly 8 levels out of 255, so a swapped
        // channel or wrong colour space would fail while ordinary JPEG loss passes.
        EXPECT_GT(psnr(got.rgb, want), 30.0);
    }
    // Quality shows in the size: a low quality makes a smaller file.
    ASSERT_EQ(convertwith(smooth(256, 256), {"-c", "jpeg:95"}).status, 0);
    // The size has to be taken now, since the next conversion writes the same file.
    const size_t high = harness::readfile(path("out.tif")).size();
    ASSERT_EQ(convertwith(smooth(256, 256), {"-c", "jpeg:10"}).status, 0);
    const size_t low = harness::readfile(path("out.tif")).size();
    // The low quality must give less than half the size, so a quality setting that is ignored
    // cannot pass by a few bytes of difference.
    EXPECT_LT(low * 2, high);
}

// libjpeg codes at most 65500 pixels a side: a strip or tile past it is
// refused before anything is written with misuse's status, as WebP's are,
// and tiles within it convert.
TEST_F(compression, jpegblockspastitslimitarerefusedfirst) {
    struct c {
        uint32_t width, length;
        std::vector<std::string> options;
        int status;
        const char *err;
    };
    const char *limit = ": JPEG codes blocks of at most 65500 pixels a side, and these are ";
    // The size judged is that of the block really coded. A strip is cut to the image, so -r 70000
    // on 65501 rows is reported as 65501 high, but a tile keeps its full 65536 even in an image 20
    // wide. The last two cases pass: one has tiles of 256, the other is exactly at the limit.
    for (const c &k :
         std::vector<c>{{65501, 2, {"-c", "jpeg"}, 255, "65501 wide and 2 high; -t makes tiles"},
                        {65501,
                         2,
                         {"-c", "jpeg", "-p", "separate"},
                         255,
                         "65501 wide and 2 high; -t makes tiles"},
                        {16,
                         65501,
                         {"-c", "jpeg", "-r", "70000"},
                         255,
                         "16 wide and 65501 high; -r makes strips of fewer rows"},
                        {20,
                         10,
                         {"-c", "jpeg", "-t", "65536x16"},
                         255,
                         "65536 wide and 16 high; -t makes smaller tiles"},
                        {65501, 2, {"-c", "jpeg", "-t", "256"}, 0, ""},
                        {65500, 2, {"-c", "jpeg"}, 0, ""}}) {
        SCOPED_TRACE(::testing::PrintToString(k.options));
        fixture::image img;
        img.width = k.width;
        img.length = k.length;
        const harness::result r = convertwith(img, k.options);
        EXPECT_EQ(r.status, k.status) << r.err;
        if (k.status != 0) {
            // The whole message is compared, including its advice, which depends on the shape:
            // tiles for a wide strip, fewer rows for a high one, smaller tiles for a large tile.
            EXPECT_EQ(r.err, path("out.tif") + limit + k.err + ".\n");
            EXPECT_FALSE(harness::exists(path("out.tif")));
        }
    }
}

TEST_F(compression, withoutcthecarriedcompressionstays) {
    struct c {
        uint16_t incompression, inpredictor, photometric;
    };
    // An input predictor of 0 must read back as 1, the value that means no prediction. The others
    // must come through unchanged together with their codec.
    for (const c &k :
         {c{COMPRESSION_NONE, 0, 2}, c{COMPRESSION_LZW, 2, 2}, c{COMPRESSION_ADOBE_DEFLATE, 0, 2},
          c{COMPRESSION_ADOBE_DEFLATE, 2, 2}, c{COMPRESSION_PACKBITS, 0, 2},
          c{COMPRESSION_ZSTD, 2, 2}, c{COMPRESSION_LZMA, 2, 2}, c{COMPRESSION_LZW, 1, 2}}) {
        fixture::image img;
        img.compression = k.incompression;
        img.predictor = k.inpredictor;
        const harness::result r = convertwith(img, {});
        ASSERT_EQ(r.status, 0) << r.err;
        const harness::rgbimage got = harness::readrgb(path("out.tif"));
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.compression, k.incompression);
        EXPECT_EQ(got.predictor, k.inpredictor ? k.inpredictor : 1);  // carried with the codec
        // An explicit -c keeps its own predictor, or none.
        if (k.inpredictor == 2) {
            // The input's predictor of 2 must not leak into a codec chosen by -c. This run
            // replaces the output file, but the checks after it use the values already read into
            // got.
            ASSERT_EQ(convertwith(img, {"-c", "lzw"}).status, 0);
            EXPECT_EQ(harness::readrgb(path("out.tif")).predictor, 1);
        }
        EXPECT_EQ(got.photometric, k.photometric);
        EXPECT_EQ(got.rgb, fixture::expected(img, fixture::narrow()));
    }
}

// The predictor from lzw:2 outlives the codec it was given with: a later zip, which names none,
// still writes 2. A later none has no use for it and reads back as 1.
TEST_F(compression, alaterconeoverridesbutkeepsthepredictor) {
    fixture::image img;
    ASSERT_EQ(convertwith(img, {"-c", "lzw:2", "-c", "none"}).status, 0);
    harness::rgbimage got = harness::readrgb(path("out.tif"));
    EXPECT_EQ(got.compression, COMPRESSION_NONE);
    EXPECT_EQ(got.predictor, 1);
    ASSERT_EQ(convertwith(img, {"-c", "lzw:2", "-c", "zip"}).status, 0);
    got = harness::readrgb(path("out.tif"));
    EXPECT_EQ(got.compression, COMPRESSION_DEFLATE);
    EXPECT_EQ(got.predictor, 2);
    EXPECT_EQ(got.rgb, fixture::expected(img, fixture::narrow()));
}

// Every directory's Compression and Predictor (1 when unset), in order.
std::vector<std::pair<uint16_t, uint16_t>> codesofeverydirectory(const std::string &path) {
    std::vector<std::pair<uint16_t, uint16_t>> codes;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    // A file that cannot be opened gives an empty list, which the caller's check on the number of
    // directories catches.
    if (!tif)
        return codes;
    do {
        // These are set anew for each directory because TIFFGetField leaves its argument untouched
        // when the tag is absent; outside the loop, an earlier directory's value would be reported
        // again.
        uint16_t compression = 0, predictor = 1;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        codes.emplace_back(compression, predictor);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return codes;
}

// -c deflate writes the standard code 8 in every image, overviews
// included, and the library has nothing to say about it; -c zip keeps the
// legacy 32946 and its warning.
TEST_F(compression, deflatewritesthestandardcodewithoutawarning) {
    fixture::image img;
    img.width = 70;
    img.length = 40;
    const std::string legacy = "Creating TIFF with legacy Deflate codec identifier";
    // The forms cover plain strips, separate planes, tiles with overviews and the --cog layout.
    // The second pair of loops adds each codec with predictor 2 to all of them.
    const std::vector<std::vector<std::string>> forms = {{},
                                                         {"-p", "separate", "-r", "3"},
                                                         {"-t", "16", "-O", "nearest"},
                                                         {"--cog", "-t", "16", "-O", "mode"}};
    for (const auto &form : forms)
        for (const auto &[codec, code] :
             {std::pair<std::string, uint16_t>{"deflate:2", 8}, {"zip:2", 32946}}) {
            std::vector<std::string> options = form;
            options.insert(options.end(), {"-c", codec});
            SCOPED_TRACE(::testing::PrintToString(options));
            const harness::result r = convertwith(img, options);
            ASSERT_EQ(r.status, 0) << r.err;
            // The two codecs are held to different standards: deflate must leave standard error
            // empty, while zip only has to include the legacy text among whatever is printed.
            if (code == 8)
                EXPECT_EQ(r.err, "");
            else
                EXPECT_NE(r.err.find(legacy), std::string::npos) << r.err;
            const auto codes = codesofeverydirectory(out());
            // The forms with -O hold the image and three overviews: 70 x 40 halves to 35 x 20, 18
            // x 10 and 9 x 5, the first to fit a tile of 16. The test for an empty form comes
            // first, so that form[0] is never read from one.
            ASSERT_EQ(codes.size(), form.empty() || form[0] == "-p" ? 1u : 4u);
            for (const auto &[compression, predictor] : codes) {
                EXPECT_EQ(compression, code);
                EXPECT_EQ(predictor, 2);
            }
            EXPECT_TRUE(harness::independentlymatches(
                out(), fixture::expected(img, fixture::narrow()), img.width, img.length));
        }
}

TEST_F(compression, whatthelibraryrefusesneverendsinsuccess) {
    fixture::image img;
    // The number after the colon is the predictor, as in lzw:2, so zip:9 does not ask for
    // compression level 9 but for a predictor that does not exist. Predictor 3 is meant for
    // floating-point samples and does not suit 8-bit ones.
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{"-c", "lzw:5"},
                                               {"-c", "zip:-1"},
                                               {"-c", "lzw:3"},
                                               {"-c", "zip:9"},
                                               {"-c", "deflate:9"}}) {
        const harness::result r = convertwith(img, options);
        // A setting the library refuses ends with 254, unlike the 255 for JPEG blocks that are too
        // large.
        EXPECT_EQ(r.status, 254) << ::testing::PrintToString(options);
        EXPECT_NE(r.err.find(out() + ": The output's compression settings were refused.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(harness::exists(out()));
    }
}

}  // namespace

namespace {

// A palette input compressed with `code`. The library will not write JPEG
// with a palette, so a JPEG one is written as greyscale and relabelled.
void writeinput(const std::string &path, uint16_t code) {
    // 24 rows in strips of 8 make three strips, and 8 rows are also the height of one JPEG block,
    // so every codec can take this layout.
    fixture::image img;
    img.width = 40;
    img.length = 24;
    img.rowsperstrip = 8;
    img.compression = code;
    // Only these codecs take a predictor. Setting it gives the conversions below a Predictor tag
    // that could wrongly be carried to an output codec without one.
    if (code == COMPRESSION_LZW || code == COMPRESSION_ADOBE_DEFLATE || code == COMPRESSION_LZMA ||
        code == COMPRESSION_ZSTD)
        img.predictor = PREDICTOR_HORIZONTAL;
    if (code == COMPRESSION_JPEG)
        img.photometric = PHOTOMETRIC_MINISBLACK;
    fixture::write(path, img);
    // The palette value goes straight into the bytes of the finished file, because setting it
    // through the library would be refused.
    if (code == COMPRESSION_JPEG) {
        std::string bytes = harness::readfile(path);
        ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE));
        harness::writefile(path, bytes);
    }
}

// The library's one warning that the tool lets through: Deflate output
// keeps the code its callers rely on.
std::string withoutlegacywarning(std::string err) {
    const std::string legacy =
        "TIFFWriteDirectorySec: Warning, Creating TIFF with legacy Deflate codec identifier, "
        "COMPRESSION_ADOBE_DEFLATE is more widely supported.\n";
    // Each whole line, after the output's name.
    for (size_t at; (at = err.find(legacy)) != std::string::npos;) {
        // Searching backwards finds the newline that ends the previous line; the warning's line
        // starts right after it, or at 0 when there is none. With a newline at 1 and the warning
        // at 11, start is 2.
        const size_t line = err.rfind('\n', at);
        const size_t start = line == std::string::npos ? 0 : line + 1;
        // The count covers the prefix from start to at and then the warning with its newline, so
        // nothing of the line remains and its neighbours stay whole.
        err.erase(start, at + legacy.size() - start);
    }
    return err;
}

}  // namespace

TEST_F(compression, everyinputcodecagainsteverycform) {
    // Seven input codecs meet twelve forms, which makes 84 conversions. The input is written once
    // per codec and reused by all forms, the first of which gives no -c and so leaves the codec to
    // the tool.
    const std::vector<uint16_t> incodecs = {
        COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
        COMPRESSION_LZMA, COMPRESSION_ZSTD,     COMPRESSION_JPEG};
    const std::vector<std::vector<std::string>> forms = {{},
                                                         {"-c", "none"},
                                                         {"-c", "packbits"},
                                                         {"-c", "lzw"},
                                                         {"-c", "lzw:1"},
                                                         {"-c", "lzw:2"},
                                                         {"-c", "zip"},
                                                         {"-c", "zip:2"},
                                                         {"-c", "deflate:2"},
                                                         {"-c", "jpeg"},
                                                         {"-c", "jpeg:r"},
                                                         {"-c", "jpeg", "-p", "separate"}};
    for (uint16_t code : incodecs) {
        writeinput(in(), code);
        for (const auto &form : forms) {
            SCOPED_TRACE(std::to_string(code) + " " + ::testing::PrintToString(form));
            auto args = form;
            args.push_back(in());
            args.push_back(out());
            const harness::result r = harness::run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // Anything else the tool or library prints fails the test, even when the conversion
            // itself succeeds.
            EXPECT_EQ(withoutlegacywarning(r.err), "");
            TIFF *tif = TIFFOpen(out().c_str(), "r");
            ASSERT_NE(tif, nullptr);
            uint16_t compression = 0;
            TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
            // The tag as the file holds it, not the codec's default.
            const bool haspredictor = quorbel::directorycount(tif, TIFFTAG_PREDICTOR) >= 0;
            TIFFClose(tif);
            // None of these three takes a predictor. An LZW input with predictor 2 converted with
            // -c none, for example, must not pass its tag on.
            if (compression == COMPRESSION_JPEG || compression == COMPRESSION_NONE ||
                compression == COMPRESSION_PACKBITS) {
                EXPECT_FALSE(haspredictor);
            }
            const harness::rgbimage got = harness::readrgb(out());
            ASSERT_TRUE(got.ok);
            // Only readability and width are checked, not the pixels, since JPEG on either side
            // would change them.
            EXPECT_EQ(got.width, 40u);
        }
    }
}

TEST_F(compression, carriedfieldsnevermaketheoutputunreadable) {
    struct c {
        std::string what;
        std::function<void(TIFF *)> fields;
        std::vector<std::string> options;
    };
    // Sample formats 3 and 2 mean floating point and signed integers, which would misdescribe the
    // 8-bit unsigned colours written. The subsampling cases go with -c jpeg, whose YCbCr output
    // uses that tag.
    const std::vector<c> cases = {
        {"float samples", [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, 3); }, {}},
        {"signed samples", [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, 2); }, {}},
        {"subsampling 4,4",
         [](TIFF *t) { TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 4, 4); },
         {"-c", "jpeg"}},
        {"subsampling 3,1",
         [](TIFF *t) { TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 3, 1); },
         {"-c", "jpeg"}},
    };
    fixture::image img = smooth(64, 48);
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        // The image is shared by the cases, but this assignment replaces the previous case's
        // function, so fields do not pile up.
        img.fields = k.fields;
        fixture::write(in(), img);
        // The file is read and written back in every case, though its bytes change only in the
        // last, where the 3,1 serves to put the tag in the file and is then patched to 0.
        std::string bytes = harness::readfile(in());
        // The library itself will not write a subsampling of 0.
        if (k.what == "subsampling 3,1") {
            ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_YCBCRSUBSAMPLING, 0));
        }
        harness::writefile(in(), bytes);
        auto args = k.options;
        args.push_back(in());
        args.push_back(out());
        const harness::result r = harness::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        TIFF *tif = TIFFOpen(out().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        // The zeros match none of the values expected below, so a call that stores nothing fails
        // the test.
        uint16_t format = 0, h = 0, v = 0;
        // The defaulted getter reports unsigned samples and 2,2 subsampling when a tag is absent,
        // so an output that drops the carried tag passes just as one that corrects it.
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
        EXPECT_EQ(format, SAMPLEFORMAT_UINT);
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        EXPECT_TRUE(h == 2 && v == 2) << h << "," << v;
        TIFFClose(tif);
        const harness::rgbimage got = harness::readrgb(out());
        ASSERT_TRUE(got.ok);
        if (k.options.empty()) {
            // The output is compared with what readrgb made of it, so this shows that both
            // readings agree, not that the colours are the expected ones. The JPEG cases are left
            // out.
            EXPECT_TRUE(harness::independentlymatches(out(), got.rgb, 64, 48));
        }
    }
}
