// Decode errors that the library reports while it still hands back rows:
// the run fails with 255 and makes no output. Messages while the directory
// is read keep the run's outcome.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "fixture.h"
#include "harness.h"

namespace {

class decodeerrors : public harness::scratch {};

// The library's errors in this process, as the tool prints them.
std::string &caught() {
    static std::string text;
    return text;
}

void catcherror(const char *module, const char *format, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, ap);
    caught() += std::string(module ? module : "") + ": " + text + ".\n";
}

// Whether strip 0 of `path` reads to its full size while the library
// reports an error containing `sign`; the errors in `errors`.
bool failsquietly(const std::string &path, const std::string &sign, std::string &errors) {
    caught().clear();
    TIFFErrorHandler before = TIFFSetErrorHandler(catcherror);
    TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);
    bool quiet = false;
    if (TIFF *tif = TIFFOpen(path.c_str(), "r")) {
        const tmsize_t size = TIFFStripSize(tif);
        std::vector<uint8_t> strip(static_cast<size_t>(size));
        caught().clear();  // only the decoder's
        quiet = TIFFReadEncodedStrip(tif, 0, strip.data(), size) == size &&
                caught().find(sign) != std::string::npos;
        TIFFClose(tif);
    }
    TIFFSetErrorHandler(before);
    TIFFSetWarningHandler(warnings);
    errors = caught();
    return quiet;
}

// The last change of four bytes of strip 0's data that makes the library
// report `sign` and still return the whole strip: near the end, so that
// rows read one at a time meet it too. The damaged file is left at `path`
// and the library's messages returned; empty when no change does.
std::string damagequietly(const std::string &path, const std::string &sign) {
    const std::string whole = harness::readfile(path);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return "";
    const uint64_t offset = TIFFGetStrileOffset(tif, 0);
    const uint64_t count = TIFFGetStrileByteCount(tif, 0);
    TIFFClose(tif);
    std::string errors;
    for (uint64_t at = offset + count - 4; at >= offset + 4; at--) {
        std::string bytes = whole;
        for (uint64_t i = at; i < at + 4; i++)
            bytes[i] = static_cast<char>(bytes[i] ^ 0xA5);
        harness::writefile(path, bytes);
        if (failsquietly(path, sign, errors))
            return errors;
    }
    harness::writefile(path, whole);
    return "";
}

// `text` without its digits: the rows and strips a message names depend on
// how many rows a read asks for.
std::string nodigits(std::string text) {
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }),
        text.end());
    return text;
}

fixture::image shapes(uint16_t bits, uint16_t compression) {
    fixture::image img;
    img.width = 300;
    img.length = 240;
    img.rowsperstrip = img.length;
    img.bitspersample = bits;
    img.map = fixture::wide(size_t{1} << bits);
    img.compression = compression;
    const uint32_t mask = (1u << bits) - 1;
    for (uint32_t y = 0; y < img.length; y++)
        for (uint32_t x = 0; x < img.width; x++)
            img.pixels.push_back(static_cast<uint16_t>(
                ((x - 150) * (x - 150) + (y - 120) * (y - 120) < 90 * 90 ? x / 9 + y / 13
                                                                         : x / 40) &
                mask));
    return img;
}

TEST_F(decodeerrors, anerrorwhilerowsarehandedbackfailstherun) {
    struct c {
        const char *what;
        uint16_t bits, compression;
        const char *sign;  // in the library's message
    };
    for (const c &k : {c{"G4", 1, COMPRESSION_CCITTFAX4, "Bad code word"},
                       c{"LZMA", 8, COMPRESSION_LZMA, "LZMADecode: "}}) {
        SCOPED_TRACE(k.what);
        fixture::write(in(), shapes(k.bits, k.compression));
        const std::string message = damagequietly(in(), k.sign);
        ASSERT_NE(message, "") << "no change of four bytes makes the library report " << k.sign
                               << " and return the whole strip";
        for (const char *j : {"1", "4"}) {
            SCOPED_TRACE(std::string("-j ") + j);
            const harness::result r = harness::run({"-j", j, "-c", "lzw", in(), out()});
            EXPECT_EQ(r.status, 255) << r.err;
            // The first of the library's messages, as this process had it.
            EXPECT_NE(nodigits(r.err).find(nodigits(message.substr(0, message.find('\n') + 1))),
                      std::string::npos)
                << "expected " << message << "got " << r.err;
            EXPECT_EQ(harness::listdir(path("")), std::vector<std::string>{"in.tif"});
        }
    }
}

// libjpeg tells of a cut stream only as a warning, and fills the rest
// with grey.
TEST_F(decodeerrors, ajpegstripcutshortfailstherun) {
    fixture::image img = shapes(8, COMPRESSION_JPEG);
    img.rowsperstrip = img.length;
    fixture::writejpegpalette(in(), img);
    ASSERT_EQ(harness::run({"-q", "-c", "lzw", in(), path("whole.tif")}).status, 0);
    std::string bytes = harness::readfile(in());
    const size_t count = fixture::entryat(bytes, TIFFTAG_STRIPBYTECOUNTS);
    ASSERT_NE(count, 0u);
    ASSERT_TRUE(
        harness::patchtag(bytes, TIFFTAG_STRIPBYTECOUNTS, fixture::get32(bytes, count + 8) / 2));
    harness::writefile(in(), bytes);
    for (const char *j : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + j);
        const harness::result r = harness::run({"-j", j, "-c", "lzw", in(), out()});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("JPEGLib: Warning, Premature end of JPEG file.\n"), std::string::npos)
            << r.err;
        EXPECT_FALSE(harness::exists(out()));
    }
}

TEST_F(decodeerrors, amessagewhilethedirectoryisreadkeepsthestatus) {
    fixture::image img = shapes(8, COMPRESSION_ADOBE_DEFLATE);
    img.rowsperstrip = 16;
    img.fields = [](TIFF *tif) { TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH); };
    fixture::write(in(), img);
    std::string bytes = harness::readfile(in());
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_RESOLUTIONUNIT, 7));
    harness::writefile(in(), bytes);
    for (const char *j : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + j);
        const harness::result r = harness::run({"-j", j, "-c", "lzw", in(), out()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("ResolutionUnit"), std::string::npos) << r.err;
        EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
    }
}

}  // namespace
