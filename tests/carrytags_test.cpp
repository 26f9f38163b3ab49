// The fields carried from the input to the output.
#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

// Writes one image with its metadata fields set, converts it with no options, then reopens the
// output with libtiff and checks each field. Numbers and text must come back as they were set,
// while fields the input lacks, its InkNames, its color map and its strip size must not come
// through.
class carrytags : public harness::scratch {};

TEST_F(carrytags, carriesthelistedfieldsthattheinputhas) {
    fixture::image img;
    const float whitepoint[2] = {0.3127f, 0.329f};
    img.rowsperstrip = 1;
    // The callback holds whitepoint by reference, so the array has to outlive the write below.
    img.fields = [&](TIFF *tif) {
        // A third has no exact binary form, so it shows whether the value survives being stored as
        // a ratio and read back as a float; 300 and 2.5 are exact.
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0 / 3.0);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, 2, 7);
        TIFFSetField(tif, TIFFTAG_HALFTONEHINTS, 10, 240);
        TIFFSetField(tif, TIFFTAG_WHITEPOINT, whitepoint);
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "a map of the coast");
        TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, "coast.tif");
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "fixture");
        TIFFSetField(tif, TIFFTAG_DATETIME, "2026:12:20 10:00:00");
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_XPOSITION, 2.5);
        // The count covers the terminating null: four letters and one more make 5.
        TIFFSetField(tif, TIFFTAG_INKNAMES, 5, "cyan");
    };
    fixture::write(path("in.tif"), img);
    ASSERT_EQ(harness::run({path("in.tif"), path("out.tif")}).status, 0);

    TIFF *tif = TIFFOpen(path("out.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    float f = 0;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f));
    EXPECT_EQ(f, static_cast<float>(1.0 / 3.0));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &f));
    EXPECT_EQ(f, 300.0f);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_XPOSITION, &f));
    EXPECT_EQ(f, 2.5f);
    uint16_t a = 0, b = 0;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &a));
    EXPECT_EQ(a, RESUNIT_INCH);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PAGENUMBER, &a, &b));
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 7);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_HALFTONEHINTS, &a, &b));
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 240);
    // Top left is also the default, but TIFFGetField, unlike TIFFGetFieldDefaulted, fails on a
    // field that was never set, so this shows the tag is really in the output.
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ORIENTATION, &a));
    EXPECT_EQ(a, ORIENTATION_TOPLEFT);
    float *wp = nullptr;
    // The array belongs to the open handle, as do the strings read below; a failed read stops the
    // test before the null pointer is used.
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_WHITEPOINT, &wp));
    EXPECT_EQ(wp[0], whitepoint[0]);
    EXPECT_EQ(wp[1], whitepoint[1]);
    uint32_t u = 0;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &u));
    EXPECT_EQ(u, uint32_t{FILETYPE_PAGE});
    const char *text = nullptr;
    for (auto [tag, want] : std::vector<std::pair<uint32_t, std::string>>{
             {TIFFTAG_IMAGEDESCRIPTION, "a map of the coast"},
             {TIFFTAG_DOCUMENTNAME, "coast.tif"},
             {TIFFTAG_SOFTWARE, "fixture"},
             {TIFFTAG_DATETIME, "2026:12:20 10:00:00"}}) {
        ASSERT_TRUE(TIFFGetField(tif, tag, &text)) << tag;
        EXPECT_EQ(text, want);
    }
    // Fields the input lacks stay absent; InkNames is not carried.
    for (uint32_t tag : {TIFFTAG_ARTIST, TIFFTAG_MAKE, TIFFTAG_PAGENAME, TIFFTAG_INKNAMES}) {
        EXPECT_FALSE(TIFFGetField(tif, tag, &text)) << tag;
    }
    uint16_t *r, *g, *bl;
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &bl));
    // The input's one row per strip is not carried.
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &u));
    // u still holds the subfile type if the read fails, so this check means something only
    // together with the one above.
    EXPECT_NE(u, 1u);
    TIFFClose(tif);
}

}  // namespace
