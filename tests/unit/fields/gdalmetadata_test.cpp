// GDAL_METADATA's dataset items, taken from lists as GDAL writes them and
// from odd ones: the band's items are left out, and a list that is not
// one carries nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdalmetadata.h"

namespace {

std::string list(const std::string &items) {
    return "<GDALMetadata>\n" + items + "</GDALMetadata>\n";
}

TEST(gdalmetadata, keepsthedatasetsitemsalone) {
    const std::string product = "  <Item name=\"PRODUCT\">land &amp;lt;cover&amp;gt;</Item>\n";
    const std::string year = "  <Item name=\"YEAR\">2020</Item>\n";
    const std::string domain = "  <Item name=\"X\" domain=\"SURVEY\">y</Item>\n";
    const std::string band = "  <Item name=\"CLASSES\" sample=\"0\">7</Item>\n"
                             "  <Item name=\"OFFSET\" sample=\"0\" role=\"offset\">1.5</Item>\n";
    struct c {
        std::string in, want;
    };
    const std::vector<c> cases = {
        {list(product + year + domain + band), list(product + year + domain)},
        {list(band + year), list(year)},
        {list(band), ""},
        {list(""), ""},
        {"<GDALMetadata></GDALMetadata>", ""},
        // the brief's form of a band item, and spacing GDAL does not write
        {list("<Item band=\"1\" name=\"A\">a</Item>" + year), list(year)},
        {list("<Item name=\"A\"  sample = \"2\">a</Item><Item name=\"B\">b</Item>"),
         list("  <Item name=\"B\">b</Item>\n")},
        // words that only look like the attribute
        {list("<Item name=\"bandwidth\" samples=\"3\">a</Item>"),
         list("  <Item name=\"bandwidth\" samples=\"3\">a</Item>\n")},
        {list("<Item name=\"x sample=1\">a</Item>"),
         list("  <Item name=\"x sample=1\">a</Item>\n")},
        {list("<Item name=\"E\"/>"), list("  <Item name=\"E\"/>\n")},
        // not a list: nothing
        {"<Item name=\"A\">a</Item>", ""},
        {list("<Item name=\"A\">a"), ""},
        {list("text<Item name=\"A\">a</Item>"), ""},
        {"<GDALMetadata><Item name=\"A\">a</Item>", ""},
        {"", ""},
    };
    for (const c &k : cases)
        EXPECT_EQ(quorbel::datasetmetadata(k.in), k.want) << k.in;
}

}  // namespace
