// SampleFormat: unsigned integers, the output's own format, are carried;
// a signed or floating-point format, which the RGB bytes are not, is not.
#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

class sampleformat : public harness::scratch {};

TEST_F(sampleformat, onlyunsignedintegersarecarried) {
    for (uint16_t format : {SAMPLEFORMAT_UINT, SAMPLEFORMAT_INT, SAMPLEFORMAT_IEEEFP}) {
        SCOPED_TRACE(format);
        fixture::image img;
        img.fields = [format](TIFF *tif) { TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format); };
        const harness::result r = convertwith(img, {});
        ASSERT_EQ(r.status, 0) << r.err;
        TIFF *tif = TIFFOpen(out().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint16_t written = 0;
        const bool present = TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &written) == 1;
        TIFFClose(tif);
        EXPECT_EQ(present, format == SAMPLEFORMAT_UINT);
        if (present) {
            EXPECT_EQ(written, SAMPLEFORMAT_UINT);
        }
        EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
    }
}

}  // namespace
