/*
 * Reduces a GDALMetadata XML text to the items that hold for the whole dataset, dropping those
 * with a band or sample attribute. One forward scan with plain string searches copies the kept
 * items verbatim. Anything unexpected between items, or an unclosed one, gives an empty string, on
 * which carrygdal writes no field.
 */
#include "gdalmetadata.h"

namespace quorbel {

namespace {

bool isblank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the start tag `tag` (from "<Item" to its ">") has the attribute
// `name`: a word of its own outside the quoted values, followed by "=".
bool hasattribute(const std::string &tag, const std::string &name) {
    char quote = 0;
    for (size_t i = 0; i < tag.size(); i++) {
        const char c = tag[i];
        if (quote) {
            // Only the quote character that opened a value closes it, so an apostrophe inside
            // double quotes does not.
            quote = c == quote ? 0 : quote;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        // i + 1 is at most tag.size(), so compare cannot throw. With bandwidth="3", "band" matches
        // here, but the w after it fails the test for "=".
        if (!isblank(c) || tag.compare(i + 1, name.size(), name) != 0)
            continue;
        size_t after = i + 1 + name.size();
        while (after < tag.size() && isblank(tag[after]))
            after++;
        if (after < tag.size() && tag[after] == '=')
            return true;
    }
    return false;
}

// Whether the text between two items is blank.
bool blank(const std::string &xml, size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
        if (!isblank(xml[i]))
            return false;
    return true;
}

}  // namespace

std::string datasetmetadata(const std::string &xml) {
    const std::string open = "<GDALMetadata>", close = "</GDALMetadata>";
    const size_t start = xml.find(open);
    const size_t end = xml.rfind(close);
    if (start == std::string::npos || end == std::string::npos || end < start)
        return "";
    std::string kept;
    size_t at = start + open.size();
    while (true) {
        const size_t item = xml.find("<Item", at);
        if (item == std::string::npos || item > end)
            break;
        if (!blank(xml, at, item))
            return "";
        const size_t tagend = xml.find('>', item);
        if (tagend == std::string::npos || tagend > end)
            return "";
        const std::string tag = xml.substr(item, tagend + 1 - item);
        size_t next = tagend + 1;
        // A self-closing item ends with its own tag; searching on would swallow the next item's
        // closing tag.
        if (tag.size() < 2 || tag[tag.size() - 2] != '/') {
            const size_t itemclose = xml.find("</Item>", tagend);
            if (itemclose == std::string::npos || itemclose > end)
                return "";
            next = itemclose + 7;
        }
        if (!hasattribute(tag, "band") && !hasattribute(tag, "sample"))
            kept += "  " + xml.substr(item, next - item) + "\n";
        at = next;
    }
    // With every item dropped, the result is empty rather than a bare wrapper.
    if (!blank(xml, at, end) || kept.empty())
        return "";
    return open + "\n" + kept + close + "\n";
}

}  // namespace quorbel
