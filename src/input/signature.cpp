#include "signature.h"

#include <algorithm>
#include <cstring>

#include "sizes.h"

namespace quorbel {

namespace {

// A format's first bytes and, for a RIFF file, its form at byte 8: WebP
// is a RIFF of form WEBP, and a RIFF of another form (WAVE, AVI) is none
// of these.
struct signature {
    const char *bytes;
    size_t size;
    const char *form;  // or null
    const char *kind;
};

constexpr signature known[] = {
    {"\x89PNG\r\n\x1a\n", 8, nullptr, "a PNG image"},
    {"\xff\xd8\xff", 3, nullptr, "a JPEG image"},
    {"GIF87a", 6, nullptr, "a GIF image"},
    {"GIF89a", 6, nullptr, "a GIF image"},
    {"%PDF-", 5, nullptr, "a PDF document"},
    {"RIFF", 4, "WEBP", "a WebP image"},
    {"BM", 2, nullptr, "a BMP image"},
};

bool matches(const uint8_t *head, size_t size, const signature &s) {
    return size >= s.size && std::memcmp(head, s.bytes, s.size) == 0 &&
           (!s.form || (size >= 12 && std::memcmp(head + 8, s.form, 4) == 0));
}

}  // namespace

bool couldbetiff(const uint8_t *head, size_t size) {
    static const char *const magics[] = {"II*\0", "MM\0*", "II+\0", "MM\0+"};
    const size_t n = std::min<size_t>(size, 4);
    for (const char *m : magics)
        if (std::memcmp(head, m, n) == 0)
            return true;
    return false;
}

size_t tiffheaderbytes(const uint8_t *head, size_t size) {
    return headerbytes(size >= 4 && head[0] == head[1] && (head[2] == 43 || head[3] == 43));
}

const char *seemsto(const uint8_t *head, size_t size) {
    for (const signature &s : known)
        if (matches(head, size, s))
            return s.kind;
    return nullptr;
}

}  // namespace quorbel
