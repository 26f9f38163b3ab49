// Strip heights at and past the image's length, and lengths at the edge of
// 32 bits: any -r at or above the length costs what -r LENGTH costs, and a
// strip count never wraps into a short, unreadable output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "fixture.h"
#include "harness.h"

namespace {

class striplimits : public harness::scratch {};

TEST_F(striplimits, astripheightpastthelengthmakesonestrip) {
    fixture::image img;
    img.width = 1000;
    img.length = 10;
    fixture::write(in(), img);
    for (const char *codec : {"none", "lzw"}) {
        const harness::result base = harness::run({"-r", "10", "-c", codec, in(), out()});
        ASSERT_EQ(base.status, 0) << base.err;
        const std::string want = harness::readfile(out());
        ASSERT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
        for (const char *rows : {"100000", "2147483647", "99999999999"}) {
            SCOPED_TRACE(std::string(codec) + " -r " + rows);
            const harness::result r = harness::run({"-r", rows, "-c", codec, in(), out()});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, base.err);
            // One strip of the same bytes; RowsPerStrip keeps the height asked for.
            const harness::rgbimage got = harness::readrgb(out());
            EXPECT_EQ(got.rgb, fixture::expected(img, fixture::narrow()));
            EXPECT_EQ(harness::readfile(out()).size(), want.size());
            if (!harness::sanitized) {
                EXPECT_LT(r.maxrsskb, base.maxrsskb + 4096);
            }
        }
    }
}

// A 1-pixel-wide image of `length` rows in one strip (RowsPerStrip 2^32 - 1,
// which the library takes as one strip at any length) that a sparse file
// never wrote (offset 0, byte count 0): a few hundred bytes on disk.
void writesparse(const std::string &path, uint32_t length) {
    fixture::image img;
    img.width = 1;
    img.length = 1;
    img.rowsperstrip = 1;
    fixture::write(path, img);
    std::string bytes = harness::readfile(path);
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_IMAGELENGTH, length));
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFF));  // one strip
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_STRIPOFFSETS, 0));
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_STRIPBYTECOUNTS, 0));
    harness::writefile(path, bytes);
}

// Whether GDAL opens `path` as `width` x `length` in three bands and reads
// its last row.
bool gdalreads(const std::string &path, uint32_t width, uint32_t length) {
    const std::string w = std::to_string(width), l = std::to_string(length);
    const std::string cmd = "/usr/bin/python3 -c \"from osgeo import gdal; gdal.UseExceptions(); "
                            "d = gdal.Open('" +
                            path +
                            "'); "
                            "assert (d.RasterXSize, d.RasterYSize, d.RasterCount) == (" +
                            w + ", " + l +
                            ", 3); "
                            "d.GetRasterBand(3).ReadRaster(0, " +
                            l + " - 1, " + w + ", 1)\" 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// A successful run's output holds every strip of the image and its last
// strip reads back; GDAL, which takes no more than 2^31 - 1 rows, reads
// the shorter ones. A failed run leaves none.
void expectwholeornothing(const harness::result &r, const std::string &out, uint32_t length) {
    if (r.status != 0) {
        EXPECT_TRUE(r.status == 254 || r.status == 255) << r.status << r.err;
        EXPECT_FALSE(harness::exists(out));
        return;
    }
    TIFF *tif = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t rows = 0, written = 0;
    uint16_t planar = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &written);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const uint64_t strips = TIFFNumberOfStrips(tif);
    EXPECT_EQ(written, length);
    ASSERT_GT(rows, 0u);
    const uint64_t perplane = (uint64_t{length} + rows - 1) / rows;
    EXPECT_EQ(strips, perplane * (planar == PLANARCONFIG_SEPARATE ? 3 : 1)) << "rows " << rows;
    if (strips > 0) {
        const uint64_t last = length - (perplane - 1) * rows;
        std::vector<uint8_t> strip(static_cast<size_t>(last * 3));
        EXPECT_EQ(TIFFReadEncodedStrip(tif, static_cast<uint32_t>(strips - 1), strip.data(),
                                       static_cast<tmsize_t>(strip.size())),
                  static_cast<tmsize_t>(last * (planar == PLANARCONFIG_SEPARATE ? 1 : 3)));
    }
    TIFFClose(tif);
    if (length <= 0x7FFFFFFF) {
        EXPECT_TRUE(gdalreads(out, 1, length));
    }
}

TEST_F(striplimits, lengthspast2to31rowsneverwrapthestripcount) {
    for (uint32_t length : {2147483650u, 3000000000u}) {
        SCOPED_TRACE(length);
        writesparse(in(), length);
        // Uncompressed output past 64 MiB ends in a write fault rather
        // than filling the disk; a wrapped count writes a few hundred bytes.
        const harness::result r =
            harness::run({"-r", "2147483647", "-M", "7000", "-c", "none", in(), out()}, {64 << 20});
        expectwholeornothing(r, out(), length);
    }
}

TEST_F(striplimits, alengthof2to32lessonerowisrefusedoverthelimit) {
    const uint32_t length = 4294967295u;
    writesparse(in(), length);
    const harness::result r =
        harness::run({"-r", "2147483647", "-M", "64", "-c", "zip", in(), out()});
    EXPECT_EQ(r.status, 255) << r.err;
    std::smatch m;
    const std::string name = std::regex_replace(in(), std::regex("[.]"), "[.]");
    ASSERT_TRUE(
        std::regex_match(r.err, m,
                         std::regex(name + ": The conversion needs ([0-9]+) MiB of memory, "
                                           "over the limit of 64 MiB; raise it with -M[.]\n")))
        << r.err;
    // A strip of 2147483647 rows of RGB alone is 6 GiB.
    EXPECT_GE(std::stoull(m[1]), 6144u);
    EXPECT_FALSE(harness::exists(out()));
}

// Makes 12.9 GB of RGB into 1.6 million Deflate strips: a minute or more.
TEST_F(striplimits, alengthof2to32lessonerowconvertswhole_skippedunlessQUORBEL_LARGE_TESTS) {
    if (!std::getenv("QUORBEL_LARGE_TESTS"))
        GTEST_SKIP() << "set QUORBEL_LARGE_TESTS=1 to convert 4,294,967,295 rows";
    const uint32_t length = 4294967295u;
    writesparse(in(), length);
    const harness::result r = harness::run({"-c", "zip", in(), out()});
    ASSERT_EQ(r.status, 0) << r.err;
    expectwholeornothing(r, out(), length);
}

}  // namespace

// More blocks than a TIFF's tables can count are refused before anything
// is written, with the option that makes fewer: -r for strips, -t for tiles.
TEST_F(striplimits, moreblocksthanatiffcanholdarerefusednamingtheoption) {
    const struct {
        std::vector<std::string> options;
        const char *advice;
    } cases[] = {
        {{"-r", "1", "-p", "separate"}, "strips than a TIFF can hold; choose a larger -r"},
        {{"-t", "16", "-p", "separate"}, "tiles than a TIFF can hold; choose larger ones with -t"},
    };
    writesparse(in(), 4294967295u);
    std::string bytes = harness::readfile(in());
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_IMAGEWIDTH, 96));  // 6 tiles across
    harness::writefile(in(), bytes);
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-c", "none", in(), out()});
        const harness::result r = harness::run(args);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.err, in() + ": The output would have more " + c.advice + ".\n");
        EXPECT_FALSE(harness::exists(out()));
    }
}
