// What the input costs, counted against -M before the run starts: the
// directory's field data, the strip tables of every handle and the
// decoder's own buffers. A run over the limit is refused with the memory
// message before any output exists, or stays within it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <jpeglib.h>

#include "fixture.h"
#include "harness.h"

namespace {

class inputmemory : public harness::scratch {};

using fixture::entryat;
using fixture::get32;
using fixture::put32;

void put16(std::string &bytes, size_t at, uint16_t value) {
    bytes.at(at) = static_cast<char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<char>(value >> 8);
}

// Appends `size` zero bytes at an even offset; where they start.
size_t appendblock(std::string &bytes, size_t size) {
    if (bytes.size() % 2)
        bytes.push_back('\0');
    const size_t at = bytes.size();
    bytes.append(size, '\0');
    return at;
}

// The tool's memory message for `name` and the limit of `limit` MiB, as
// the last line of `err`.
bool endswithmemorymessage(const std::string &err, const std::string &name, int limit) {
    const std::string escaped = std::regex_replace(name, std::regex("[.]"), "[.]");
    return std::regex_search(err,
                             std::regex("(^|\n)" + escaped +
                                        ": The conversion needs [0-9]+ MiB of memory, over "
                                        "the limit of " +
                                        std::to_string(limit) + " MiB; raise it with -M[.]\n$"));
}

TEST_F(inputmemory, fielddataiscountedagainstthelimit) {
    // 60 unknown fields of 4,000,000 bytes each, all of them pointing at one
    // block: a 4 MB file whose directory the library loads as 240 MB.
    fixture::image img;
    img.width = 64;
    img.length = 64;
    fixture::write(in(), img);
    std::string bytes = harness::readfile(in());
    const size_t shared = appendblock(bytes, 4000000);
    const size_t old = get32(bytes, 4);
    const uint32_t entries = get32(bytes, old) & 0xFFFF;
    const size_t ifd = appendblock(bytes, 2 + 12 * size_t{entries + 60} + 4);
    put16(bytes, ifd, static_cast<uint16_t>(entries + 60));
    bytes.replace(ifd + 2, 12 * size_t{entries}, bytes.substr(old + 2, 12 * size_t{entries}));
    for (uint32_t i = 0; i < 60; i++) {
        const size_t at = ifd + 2 + 12 * size_t{entries + i};
        put16(bytes, at, static_cast<uint16_t>(65000 + i));
        put16(bytes, at + 2, TIFF_UNDEFINED);
        put32(bytes, at + 4, 4000000);
        put32(bytes, at + 8, static_cast<uint32_t>(shared));
    }
    put32(bytes, 4, static_cast<uint32_t>(ifd));
    harness::writefile(in(), bytes);
    for (const char *j : {"1", "15"}) {
        SCOPED_TRACE(std::string("-j ") + j);
        const harness::result r = harness::run({"-j", j, "-M", "64", "-c", "lzw", in(), out()});
        EXPECT_EQ(r.status, 255) << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
        EXPECT_TRUE(endswithmemorymessage(r.err, in(), 64))
            << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
        EXPECT_EQ(harness::listdir(path("")), std::vector<std::string>{"in.tif"});
    }
}

TEST_F(inputmemory, stripcountsarecountedforeveryhandle) {
    // 1,000,000 one-row strips that a sparse file never wrote, both tables
    // in one 4 MB block of zeros.
    fixture::image img;
    img.width = 4;
    img.length = 1;
    img.rowsperstrip = 1;
    fixture::write(in(), img);
    std::string bytes = harness::readfile(in());
    const uint32_t length = 1000000;
    const size_t zeros = appendblock(bytes, 4 * size_t{length});
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_IMAGELENGTH, length));
    for (uint16_t tag : {TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS}) {
        const size_t at = entryat(bytes, tag);
        ASSERT_NE(at, 0u);
        put16(bytes, at + 2, TIFF_LONG);
        put32(bytes, at + 4, length);
        put32(bytes, at + 8, static_cast<uint32_t>(zeros));
    }
    harness::writefile(in(), bytes);
    const harness::result r = harness::run({"-j", "15", "-M", "64", "-c", "lzw", in(), out()});
    if (r.status == 255) {
        EXPECT_TRUE(endswithmemorymessage(r.err, in(), 64)) << r.err;
        EXPECT_FALSE(harness::exists(out()));
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    img.length = length;
    img.pixels.assign(size_t{img.width} * length, 0);  // every strip reads as index 0
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
    if (!harness::sanitized) {
        EXPECT_LT(r.maxrsskb, (64 + 40) * 1024)
            << "over the limit of 64 MiB and 40 MiB of the tool's own";
    }
}

// A palette image of one JPEG strip that libjpeg wrote progressive, which
// the library's own JPEG writer never does; every index `index`.
void writeprogressive(const std::string &path, uint32_t width, uint32_t length, uint8_t index) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = width;
    cinfo.image_height = length;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(width, index);
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows, 1);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, length);
    const fixture::colormap map = fixture::wide();
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.red.data(), map.green.data(), map.blue.data());
    const bool written = TIFFWriteRawStrip(tif, 0, data, static_cast<tmsize_t>(size)) ==
                         static_cast<tmsize_t>(size);
    TIFFClose(tif);
    free(data);
    ASSERT_TRUE(written);
    std::string bytes = harness::readfile(path);
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE));
    harness::writefile(path, bytes);
}

TEST_F(inputmemory, aprogressivejpegstripiscountedatwhatitsdecoderkeeps) {
    // One strip of 4096 x 4096: libjpeg keeps 2 bytes of coefficients a
    // pixel of a progressive strip, 32 MiB, which a limit of 28 MiB does not
    // allow.
    const uint32_t side = 4096;
    writeprogressive(in(), side, side, 77);
    const harness::result r = harness::run({"-j", "1", "-M", "28", "-c", "lzw", in(), out()});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(endswithmemorymessage(r.err, in(), 28)) << r.err;
    EXPECT_EQ(harness::listdir(path("")), std::vector<std::string>{"in.tif"});
    // Within the default limit it converts, every pixel index 77.
    const harness::result whole = harness::run({"-c", "lzw", in(), out()});
    ASSERT_EQ(whole.status, 0) << whole.err;
    fixture::image img;
    img.width = img.length = side;
    img.pixels.assign(size_t{side} * side, 77);
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
}

}  // namespace
