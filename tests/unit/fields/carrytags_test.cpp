// The fields carried from the input to the output, row by row of the table.
#include <gtest/gtest.h>

#include <set>

#include "carrytags.h"
#include "fieldinfo.h"
#include "fixture.h"
#include "harness.h"

namespace {

using quorbel::tagrow;

class carrytags : public harness::scratch {};

// The rows the layout owns (the output sets them itself), and the fax
// codec's fields, which the library knows only on a fax-compressed image.
const std::set<uint16_t> layout = {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH,
                                   TIFFTAG_BITSPERSAMPLE, TIFFTAG_ROWSPERSTRIP};
const std::set<uint16_t> fax = {TIFFTAG_GROUP3OPTIONS, TIFFTAG_GROUP4OPTIONS,
                                TIFFTAG_BADFAXLINES, TIFFTAG_CLEANFAXDATA,
                                TIFFTAG_CONSECUTIVEBADFAXLINES};
// Writing and checking must skip the same rows, so both loops go through this one filter.
bool tested(uint16_t tag) { return !layout.count(tag) && !fax.count(tag); }

// Values every row's field takes: 2 is valid for every short and long
// field of the table, 2,1 for every pair.
int arraycount(TIFF *tif, uint16_t tag) {
    // Gives the number of values the library expects for a field of fixed length, or 0 when it
    // does not know the tag, which leaves the loops over the values empty.
    const TIFFField *f = TIFFFieldWithTag(tif, tag);
    return f ? TIFFFieldReadCount(f) : 0;
}

// A counted row's values: `n` bytes that differ per tag, in the row's type.
std::vector<uint8_t> countedbytes(const tagrow &row, size_t n) {
    std::vector<uint8_t> bytes(n);
    // Each value is cut to 8 bits: tag 700 gives 188, 195, 202 and so on. The step of 7 shares no
    // factor with 256, so no byte repeats within 256, and swapped or shifted values show.
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(row.tag + 7 * i);
    return bytes;
}

size_t typesize(TIFFDataType type) { return static_cast<size_t>(TIFFDataWidth(type)); }

constexpr size_t countedvalues = 12;

// Writes what expectrow looks for later, so the two must change together. TIFFSetField is variadic
// and cannot convert its arguments, so the casts and the types of the literals decide what the
// library reads.
void setrow(TIFF *tif, const tagrow &row) {
    if (row.count == quorbel::counted) {
        const auto bytes = countedbytes(row, countedvalues * typesize(row.type));
        TIFFSetField(tif, row.tag, static_cast<uint32_t>(countedvalues), bytes.data());
        return;
    }
    switch (row.type) {
    case TIFF_SHORT:
        if (row.count == 2)
            TIFFSetField(tif, row.tag, 2, 1);
        else  // SampleFormat goes only as 1, unsigned
            TIFFSetField(tif, row.tag, row.tag == TIFFTAG_SAMPLEFORMAT ? 1 : 2);
        break;
    case TIFF_LONG:
        TIFFSetField(tif, row.tag, uint32_t{2});
        break;
    case TIFF_RATIONAL:
        if (row.count == quorbel::wholearray) {
            // Quarters are exact both in binary and as fractions, so the values can be compared
            // for equality after the trip through the file. The array goes in by pointer without a
            // count, so its length must be what the library expects.
            std::vector<float> values(static_cast<size_t>(arraycount(tif, row.tag)));
            for (size_t i = 0; i < values.size(); i++)
                values[i] = 0.25f * static_cast<float>(i + 1);
            TIFFSetField(tif, row.tag, values.data());
        } else {
            TIFFSetField(tif, row.tag, 2.5);
        }
        break;
    case TIFF_ASCII:
        TIFFSetField(tif, row.tag, ("text of " + std::to_string(row.tag)).c_str());
        break;
    // A type not handled here is passed over in silence; expectrow is the one that fails on it.
    default:
        break;
    }
}

void expectrow(TIFF *tif, const tagrow &row) {
    SCOPED_TRACE(row.tag);
    if (row.count == quorbel::counted) {
        const TIFFField *field = TIFFFieldWithTag(tif, row.tag);
        ASSERT_NE(field, nullptr);
        uint32_t count = 0;
        uint16_t narrow = 0;
        const uint8_t *values = nullptr;
        // The library stores the count through the pointer given, as 32 bits for TIFF_VARIABLE2
        // fields and 16 bits for the others, so the pointer's type has to match.
        if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
            ASSERT_TRUE(TIFFGetField(tif, row.tag, &count, &values));
        } else {
            ASSERT_TRUE(TIFFGetField(tif, row.tag, &narrow, &values));
            count = narrow;
        }
        ASSERT_EQ(count, countedvalues);
        const size_t n = countedvalues * typesize(row.type);
        EXPECT_EQ(std::vector<uint8_t>(values, values + n), countedbytes(row, n));
        return;
    }
    switch (row.type) {
    case TIFF_SHORT: {
        uint16_t a = 0, b = 0;
        // A field of one value fills only `a`; the second pointer is then not used and `b` stays
        // 0, hence the check on the row's count below.
        ASSERT_TRUE(TIFFGetField(tif, row.tag, &a, &b));
        EXPECT_EQ(a, row.tag == TIFFTAG_SAMPLEFORMAT ? 1 : 2);
        if (row.count == 2) {
            EXPECT_EQ(b, 1);
        }
        break;
    }
    case TIFF_LONG: {
        uint32_t v = 0;
        ASSERT_TRUE(TIFFGetField(tif, row.tag, &v));
        EXPECT_EQ(v, 2u);
        break;
    }
    case TIFF_RATIONAL:
        if (row.count == quorbel::wholearray) {
            // The pointer will lead into memory that the open TIFF owns, so nothing is freed here
            // and the values are read before TIFFClose.
            float *values = nullptr;
            ASSERT_TRUE(TIFFGetField(tif, row.tag, &values));
            for (int i = 0; i < arraycount(tif, row.tag); i++)
                EXPECT_EQ(values[i], 0.25f * static_cast<float>(i + 1));
        } else {
            float v = 0;
            ASSERT_TRUE(TIFFGetField(tif, row.tag, &v));
            EXPECT_EQ(v, 2.5f);
        }
        break;
    case TIFF_ASCII: {
        const char *text = nullptr;
        ASSERT_TRUE(TIFFGetField(tif, row.tag, &text));
        EXPECT_EQ(std::string(text), "text of " + std::to_string(row.tag));
        break;
    }
    default:
        ADD_FAILURE() << "a row of a type the test does not know";
    }
}

TEST_F(carrytags, carrieseveryrowofthetable) {
    quorbel::registerfields();  // this process reads and writes them too
    fixture::image img;
    img.rowsperstrip = 1;
    img.fields = [](TIFF *tif) {
        for (size_t i = 0; i < quorbel::ntags; i++)
            if (tested(quorbel::tags[i].tag))
                setrow(tif, quorbel::tags[i]);
        // The 5 counts the four letters and the null that ends the name.
        TIFFSetField(tif, TIFFTAG_INKNAMES, 5, "cyan");
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    };
    fixture::write(in(), img);
    const harness::result r = harness::run({in(), out()});
    ASSERT_EQ(r.status, 0) << r.err;

    TIFF *tif = TIFFOpen(out().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    for (size_t i = 0; i < quorbel::ntags; i++)
        if (tested(quorbel::tags[i].tag))
            expectrow(tif, quorbel::tags[i]);
    // Not carried: the ink names, the colormap and the input's strips.
    const char *text = nullptr;
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_INKNAMES, &text));
    uint16_t *red, *green, *blue;
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue));
    uint32_t rows = 0;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows));
    // The input was written with 1 row per strip, so a 1 here would be its layout carried over.
    EXPECT_NE(rows, 1u);
    TIFFClose(tif);
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
}

TEST_F(carrytags, fieldstheinputlacksstayabsent) {
    ASSERT_EQ(convertwith(fixture::image{}, {}).status, 0);
    TIFF *tif = TIFFOpen(out().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const char *text = nullptr;
    // TIFFGetField returns 0 for a tag that is absent and, unlike TIFFGetFieldDefaulted, fills in
    // no default, so a field written with an empty text would be caught.
    for (uint32_t tag : {TIFFTAG_ARTIST, TIFFTAG_MAKE, TIFFTAG_PAGENAME, TIFFTAG_SOFTWARE})
        EXPECT_FALSE(TIFFGetField(tif, tag, &text)) << tag;
    TIFFClose(tif);
}

}  // namespace
