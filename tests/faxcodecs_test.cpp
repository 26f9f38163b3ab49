// The fax codecs (Compression 2, 3 and 4) hold only 1-bit images: an 8-bit
// input stored in one cannot be decoded, and a 1-bit one cannot keep its
// codec for RGB output, so without -c it is refused before any output.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"
#include "harness.h"

namespace {

class faxcodecs : public harness::scratch {};

// The image is written as 8-bit and then only its Compression tag is changed, so the strips keep
// the bytes they were written with. Each run must end with 255 and leave nothing beside the input.
TEST_F(faxcodecs, aneightbitinputinafaxcodecfailsasundecodable) {
    fixture::image img;
    img.width = 40;
    img.length = 12;
    fixture::write(in(), img);
    // Each round patches a fresh copy of these bytes, so one code never builds on the one before.
    const std::string whole = harness::readfile(in());
    for (uint32_t code : {COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
        SCOPED_TRACE(code);
        std::string bytes = whole;
        ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_COMPRESSION, code));
        harness::writefile(in(), bytes);
        // Kept or not, the input's codec cannot decode its strips.
        for (const std::vector<std::string> &form :
             {std::vector<std::string>{}, std::vector<std::string>{"-c", "lzw"}}) {
            SCOPED_TRACE(::testing::PrintToString(form));
            std::vector<std::string> args = form;
            args.insert(args.end(), {in(), out()});
            const harness::result r = harness::run(args);
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_NE(r.err.find("Fax3SetupState: Bits/sample must be 1"), std::string::npos)
                << r.err;
            EXPECT_EQ(harness::listdir(path("")), std::vector<std::string>{"in.tif"});
        }
    }
}

TEST_F(faxcodecs, aonebitfaxinputneedsanoutputcodec) {
    fixture::image img;
    img.width = 70;
    img.length = 30;
    img.bitspersample = 1;
    img.map = fixture::wide(2);
    // Checks 5 pixels wide and 3 rows high, so that both indices occur: x = 5 gives 1 in row 0,
    // and (1 + 1) % 2 = 0 in row 3.
    for (uint32_t y = 0; y < img.length; y++)
        for (uint32_t x = 0; x < img.width; x++)
            img.pixels.push_back(static_cast<uint16_t>((x / 5 + y / 3) % 2));
    // The codec does not change the pixels, so one result serves both rounds. With this map index
    // 0 becomes 0, 255, 0 and index 1 becomes 1, 254, 255.
    const auto want = fixture::expected(img, fixture::divided(img.map));
    for (uint16_t code : {COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
        SCOPED_TRACE(code);
        img.compression = code;
        fixture::write(in(), img);
        const harness::result r = harness::run({in(), out()});
        EXPECT_EQ(r.status, 255) << r.err;
        const std::string codec = code == COMPRESSION_CCITTFAX3 ? "CCITT Group 3 fax"
                                                                : "CCITT Group 4 fax";
        EXPECT_EQ(r.err, in() + ": Compression " + std::to_string(code) + " (" + codec +
                             ") holds only 1-bit images and cannot be kept for RGB output; "
                             "choose one with -c.\n");
        EXPECT_EQ(harness::listdir(path("")), std::vector<std::string>{"in.tif"});
        for (const char *layout : {"contig", "separate"}) {
            // Once a codec is named, the same input converts, to the same pixels in either layout.
            const harness::result lzw = harness::run({"-c", "lzw", "-p", layout, in(), out()});
            ASSERT_EQ(lzw.status, 0) << lzw.err;
            EXPECT_EQ(harness::readrgb(out()).rgb, want);
        }
        // The runs that succeeded left an output, which has to go before the next round expects
        // only the input in the directory.
        unlink(out().c_str());
    }
}

}  // namespace
