// The inputs in the wild: tiled, BigTIFF, and images whose RGB output
// outgrows classic TIFF.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.h"
#include "harness.h"
#include "blocks.h"
#include "fieldinfo.h"
#include "outputformat.h"

namespace {

class inputs : public harness::scratch {};

TEST_F(inputs, tiledinputconvertslikestrips) {
    struct c {
        uint32_t tile, width, length;
        uint16_t compression;
    };
    for (const c &k :
         {c{16, 100, 70, COMPRESSION_NONE}, c{16, 16, 16, COMPRESSION_NONE},
          c{32, 33, 97, COMPRESSION_ADOBE_DEFLATE}, c{256, 300, 260, COMPRESSION_LZW},
          c{1024, 1100, 1030, COMPRESSION_ADOBE_DEFLATE}, c{1024, 5, 3, COMPRESSION_NONE}}) {
        fixture::image img;
        img.width = k.width;
        img.length = k.length;
        img.tilewidth = img.tilelength = k.tile;
        img.compression = k.compression;
        const auto want = fixture::expected(img, fixture::narrow());
        for (const char *layout : {"contig", "separate"}) {
            SCOPED_TRACE(std::to_string(k.tile) + " tiles on " + std::to_string(k.width) + "x" +
                         std::to_string(k.length) + " " + layout);
            const harness::result r = convertwith(img, {"-p", layout, "-c", "none", "-r", "5"});
            ASSERT_EQ(r.status, 0) << r.err;
            const harness::rgbimage got = harness::readrgb(path("out.tif"));
            ASSERT_TRUE(got.ok);  // strips, as for any input
            EXPECT_EQ(got.rowsperstrip, 5u);
            EXPECT_EQ(got.rgb, want);
        }
    }
}

// Uncompressed strips are read several at a time where they lie one after
// another in the file; strips stored out of order, the image's shorter
// last strip and 16-bit indices must still read as themselves.
TEST_F(inputs, uncompressedstripsreadasthemselveswhereverthey) {
    for (const uint16_t bits : {8, 16}) {
        fixture::image img;
        img.width = 900;
        img.length = 1405;  // several bands of several strips, and a short one
        img.rowsperstrip = 10;
        img.bitspersample = bits;
        if (bits == 16)
            img.map = fixture::wide(65536);
        fixture::write(in(), img);
        std::string bytes = harness::readfile(in());
        // The tables, of LONG or SHORT values as the library chose.
        struct table {
            size_t at;
            int width;
        };
        auto tableof = [&](uint16_t tag) {
            const size_t entry = fixture::entryat(bytes, tag);
            const int width = (fixture::get32(bytes, entry + 2) & 0xFFFF) == TIFF_SHORT ? 2 : 4;
            return table{fixture::get32(bytes, entry + 8), width};
        };
        auto get = [&](const table &t, int i) {
            const uint32_t v = fixture::get32(bytes, t.at + t.width * size_t(i));
            return t.width == 2 ? v & 0xFFFF : v;
        };
        auto put = [&](const table &t, int i, uint32_t v) {
            const size_t at = t.at + t.width * size_t(i);
            if (t.width == 2) {
                bytes[at] = static_cast<char>(v & 0xFF);
                bytes[at + 1] = static_cast<char>(v >> 8);
            } else {
                fixture::put32(bytes, at, v);
            }
        };
        const table offsets = tableof(TIFFTAG_STRIPOFFSETS);
        const table counts = tableof(TIFFTAG_STRIPBYTECOUNTS);
        // Strips 3 and 7 trade places in the file.
        const uint32_t a = get(offsets, 3), b = get(offsets, 7), size = get(counts, 3);
        const std::string third = bytes.substr(a, size);
        bytes.replace(a, size, bytes.substr(b, size));
        bytes.replace(b, size, third);
        put(offsets, 3, b);
        put(offsets, 7, a);
        harness::writefile(in(), bytes);
        for (const char *j : {"1", "3"}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, -j " + j);
            const harness::result r = harness::run({"-j", j, "-c", "none", in(), out()});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(
                harness::readrgb(out()).rgb,
                fixture::expected(img, bits == 16 ? fixture::divided(img.map) : fixture::narrow()));
        }
    }
}

TEST_F(inputs, abrokentiledinputfailslikestrips) {
    fixture::image img;
    img.width = 40;
    img.length = 40;
    img.tilewidth = img.tilelength = 16;
    img.directoryfirst = true;
    fixture::write(path("in.tif"), img);
    const std::string whole = harness::readfile(path("in.tif"));
    for (size_t cut : {whole.size() - 1, whole.size() - 300, whole.size() - 1000}) {
        harness::writefile(path("cut.tif"), whole.substr(0, cut));
        const harness::result r = harness::run({path("cut.tif"), path("out.tif")});
        EXPECT_EQ(r.status, 255) << cut << r.err;
    }
}

TEST_F(inputs, bigtiffinputreadsasanyother) {
    fixture::image img;
    img.bigtiff = true;
    for (bool tiled : {false, true}) {
        img.width = tiled ? 40 : 7;
        img.tilewidth = img.tilelength = tiled ? 16 : 0;
        ASSERT_EQ(convertwith(img, {}).status, 0);
        EXPECT_EQ(harness::readrgb(path("out.tif")).rgb, fixture::expected(img, fixture::narrow()));
    }
}

quorbel::outputshape shape(uint32_t width, uint32_t length, uint32_t rowsperstrip, int planes,
                           uint16_t compression, uint64_t fieldbytes = 0) {
    quorbel::outputshape s;
    s.width = width;
    s.length = length;
    s.rowsperstrip = rowsperstrip;
    s.planes = planes;
    s.compression = compression;
    s.fieldbytes = fieldbytes;
    return s;
}

TEST(needsbigtiff, atitsedges) {
    constexpr uint64_t gib = uint64_t{1} << 30;
    const auto needsbigtiff = [](const quorbel::outputshape &s) {
        return quorbel::needsbigtiff(quorbel::worstfile(s));
    };
    // Uncompressed in one strip: pixels, header, directory, one table entry
    // and the fields reaching 4 GiB.
    const uint32_t width = 1398090, length = 1024;  // 3 * w * l = 4 GiB - 34 KiB
    const uint64_t room = 4 * gib - 3 * uint64_t{width} * length;
    const uint64_t overhead = 8 + 4096 + 8;
    EXPECT_FALSE(
        needsbigtiff(shape(width, length, length, 1, COMPRESSION_NONE, room - overhead - 1)));
    EXPECT_TRUE(needsbigtiff(shape(width, length, length, 1, COMPRESSION_NONE, room - overhead)));
    // The strip tables count: the same pixels at one row a strip take 8 KiB more.
    EXPECT_TRUE(needsbigtiff(shape(width, length, 1, 1, COMPRESSION_NONE, room - overhead - 8000)));
    // PackBits at one row a strip, 1 pixel wide and separate: 30 bytes a row.
    EXPECT_FALSE(needsbigtiff(shape(1, 143000000, 1, 3, COMPRESSION_PACKBITS)));
    EXPECT_TRUE(needsbigtiff(shape(1, 150000000, 1, 3, COMPRESSION_PACKBITS)));
    // Deflate's stored blocks barely grow; LZW's codes can take half again.
    EXPECT_FALSE(needsbigtiff(shape(40000, 34000, 64, 1, COMPRESSION_ADOBE_DEFLATE)));
    EXPECT_TRUE(needsbigtiff(shape(40000, 34000, 64, 1, COMPRESSION_LZW)));
    EXPECT_FALSE(needsbigtiff(shape(40000, 23700, 64, 1, COMPRESSION_LZW)));
    EXPECT_TRUE(needsbigtiff(shape(40000, 24000, 64, 1, COMPRESSION_LZW)));
    // Sizes past 64 bits, and nothing at all.
    EXPECT_TRUE(needsbigtiff(shape(0xFFFFFFFF, 0xFFFFFFFF, 1, 3, COMPRESSION_NONE)));
    EXPECT_TRUE(needsbigtiff(shape(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, COMPRESSION_JPEG)));
    EXPECT_FALSE(needsbigtiff(shape(8000, 8000, 1, 1, COMPRESSION_NONE, 1 << 20)));
    EXPECT_FALSE(needsbigtiff(shape(0, 0, 1, 1, COMPRESSION_NONE)));
}

TEST(needsbigtiff, tilesarewholeandeachhasitsentries) {
    const auto needsbigtiff = [](const quorbel::outputshape &s) {
        return quorbel::needsbigtiff(quorbel::worstfile(s));
    };
    // Tiles of 16 x 16 RGB: 768 bytes each and 8 of tables. 2360^2 tiles
    // hold 17 MB less than 4 GiB, and their entries 45 MB.
    auto tiled = [](uint32_t width, uint32_t length) {
        quorbel::outputshape s = shape(width, length, 16, 1, COMPRESSION_NONE);
        s.tilewidth = 16;
        return s;
    };
    EXPECT_TRUE(needsbigtiff(tiled(2360 * 16, 2360 * 16)));
    EXPECT_TRUE(needsbigtiff(tiled(2360 * 16 - 15, 2360 * 16 - 15)));  // padded to whole tiles
    EXPECT_FALSE(needsbigtiff(tiled(2352 * 16, 2352 * 16)));
    // The same pixels in strips of 16 rows take 2360 entries only.
    EXPECT_FALSE(needsbigtiff(shape(2360 * 16, 2360 * 16, 16, 1, COMPRESSION_NONE)));
}

// A uniform image of `width` x `length`, each pixel index 200.
fixture::image uniform(uint32_t width, uint32_t length) {
    fixture::image img;
    img.width = width;
    img.length = length;
    img.fill = 200;
    img.compression = COMPRESSION_ADOBE_DEFLATE;
    img.rowsperstrip = 64;
    return img;
}

// Whether sampled rows of `path` hold the colour of index 200 throughout.
void expectuniform(const std::string &path, uint32_t width, uint32_t length) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_TRUE(TIFFIsBigTIFF(tif));
    uint32_t w = 0, l = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l);
    EXPECT_EQ(w, width);
    EXPECT_EQ(l, length);
    const fixture::colormap m = fixture::narrow();
    const uint8_t want[3] = {uint8_t(m.red[200]), uint8_t(m.green[200]), uint8_t(m.blue[200])};
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
    const uint32_t strips = TIFFNumberOfStrips(tif);
    for (uint32_t s : {0u, strips / 2, strips - 1}) {
        const tmsize_t got = TIFFReadEncodedStrip(tif, s, strip.data(), -1);
        ASSERT_GE(got, tmsize_t{3} * width) << s;
        for (tmsize_t i = 0; i < got; i++)
            if (strip[i] != want[i % 3]) {
                ADD_FAILURE() << "strip " << s << " byte " << i;
                break;
            }
    }
    TIFFClose(tif);
}

TEST_F(inputs, anlzwoutputthatcouldoutgrow4gibisbigtiff) {
    if (harness::sanitized)
        GTEST_SKIP() << "3 GB of pixels take too long under the sanitizers";
    // LZW at its worst takes half again: 2.9 GB of pixels could take 4.3.
    const uint32_t width = 40000, length = 24000;
    const harness::result r = convertwith(uniform(width, length), {"-c", "lzw", "-r", "64"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(harness::readfile(path("out.tif")).size(), size_t{64} << 20);
    expectuniform(path("out.tif"), width, length);
    // The same image a little shorter stays classic TIFF.
    ASSERT_EQ(convertwith(uniform(width, 23700), {"-c", "lzw", "-r", "64"}).status, 0);
    TIFF *tif = TIFFOpen(path("out.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_FALSE(TIFFIsBigTIFF(tif));
    TIFFClose(tif);
}

// Writes more than 4 GiB: set QUORBEL_LARGE_TESTS=1 where the disk has room.
TEST_F(inputs, a4gibuncompressedoutputisbigtiff_skippedunlessQUORBEL_LARGE_TESTS) {
    if (!std::getenv("QUORBEL_LARGE_TESTS"))
        GTEST_SKIP() << "set QUORBEL_LARGE_TESTS=1 to write a 4.3 GB output";
    const uint32_t width = 40000, length = 36000;
    const harness::result r = convertwith(uniform(width, length), {"-c", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectuniform(path("out.tif"), width, length);
}

}  // namespace

namespace {

// Zeroes the offset and byte count of block `block` of the little-endian
// classic TIFF at `path`, as a sparse file leaves a block never written.
void makesparse(const std::string &path, uint32_t block) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const bool tiled = TIFFIsTiled(tif);
    TIFFClose(tif);
    std::string bytes = harness::readfile(path);
    auto get = [&](size_t at) { return fixture::get32(bytes, at); };
    const size_t ifd = get(4);
    const uint32_t entries = get(ifd) & 0xFFFF;
    for (uint32_t e = 0; e < entries; e++) {
        const size_t at = ifd + 2 + 12 * size_t{e};
        const uint32_t tag = get(at) & 0xFFFF;
        if (tag != (tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS) &&
            tag != (tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS))
            continue;
        ASSERT_GT(get(at + 4), 1u);  // a table outside the entry
        const size_t width = (get(at + 2) & 0xFFFF) == TIFF_SHORT ? 2 : 4;
        for (size_t i = 0; i < width; i++)
            bytes.at(get(at + 8) + block * width + i) = 0;
    }
    harness::writefile(path, bytes);
}

}  // namespace

TEST_F(inputs, blocksasparsefileneverwrotereadasnodata) {
    quorbel::registerfields();  // GDAL_NODATA, for the fixture
    struct c {
        bool tiled;
        uint16_t compression;
        const char *nodata;  // nullptr: none declared
        uint16_t fill;
    };
    for (const c &k :
         {c{false, COMPRESSION_NONE, nullptr, 0}, c{false, COMPRESSION_NONE, "7", 7},
          c{false, COMPRESSION_ADOBE_DEFLATE, "200", 200}, c{true, COMPRESSION_NONE, "9", 9},
          c{true, COMPRESSION_LZW, nullptr, 0}, c{true, COMPRESSION_NONE, "-1", 0},
          c{false, COMPRESSION_NONE, "2.5", 0}, c{false, COMPRESSION_PACKBITS, "nan", 0}}) {
        SCOPED_TRACE(std::string(k.tiled ? "tiled " : "strips ") + std::to_string(k.compression) +
                     " nodata " + (k.nodata ? k.nodata : "none"));
        fixture::image img;
        img.width = 40;
        img.length = 36;
        img.rowsperstrip = 8;
        if (k.tiled)
            img.tilewidth = img.tilelength = 16;
        img.compression = k.compression;
        const char *nodata = k.nodata;
        img.fields = [nodata](TIFF *tif) {
            if (nodata)
                TIFFSetField(tif, quorbel::tag_gdalnodata, nodata);
        };
        fixture::write(in(), img);
        makesparse(in(), 1);
        makesparse(in(), 4);
        // Blocks 1 and 4 stand for the fill index.
        img.pixels = fixture::indices(img);
        for (uint32_t y = 0; y < img.length; y++)
            for (uint32_t x = 0; x < img.width; x++) {
                const uint32_t block = k.tiled ? (y / 16) * 3 + x / 16 : y / 8;
                if (block == 1 || block == 4)
                    img.pixels[size_t{y} * img.width + x] = k.fill;
            }
        for (const char *layout : {"contig", "separate"}) {
            const harness::result r = harness::run({"-p", layout, "-c", "none", in(), out()});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
        }
    }
}

TEST_F(inputs, georeferencingandnodatafieldsreadwithoutwarnings) {
    quorbel::registerfields();
    fixture::image img;
    const double scale[3] = {30, 30, 0};
    img.fields = [&](TIFF *tif) {
        TIFFSetField(tif, quorbel::tag_modelpixelscale, 3, scale);
        TIFFSetField(tif, quorbel::tag_gdalnodata, "0");
        TIFFSetField(tif, quorbel::tag_gdalmetadata, "<GDALMetadata></GDALMetadata>");
    };
    const harness::result r = convertwith(img, {});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Not carried: GDAL's fields describe the palette band.
    TIFF *tif = TIFFOpen(out().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(quorbel::directorycount(tif, quorbel::tag_gdalnodata), -1);
    EXPECT_EQ(quorbel::directorycount(tif, quorbel::tag_gdalmetadata), -1);
    EXPECT_EQ(quorbel::directorycount(tif, quorbel::tag_modelpixelscale), 3);
    TIFFClose(tif);
}
