/*
 * Judges a file by its first bytes: whether it can be a TIFF, how long a TIFF header to expect,
 * and which other known format it resembles. Each test stays within the `size` bytes given, so a
 * short head is not read past its end.
 */
#include "signature.h"

#include <algorithm>
#include <cstring>

namespace quorbel {

namespace {

struct signature {
    size_t at;
    const char *bytes;
    size_t size;
    const char *kind;
};

// WebP is a RIFF file whose form is WEBP; a RIFF of another form (WAVE,
// AVI) is none of these.
constexpr signature known[] = {
    {0, "\x89PNG\r\n\x1a\n", 8, "a PNG image"},
    {0, "\xff\xd8\xff", 3, "a JPEG image"},
    {0, "GIF87a", 6, "a GIF image"},
    {0, "GIF89a", 6, "a GIF image"},
    {0, "%PDF-", 5, "a PDF document"},
    {8, "WEBP", 4, "a WebP image"},
    {0, "BM", 2, "a BMP image"},
};

bool matches(const uint8_t *head, size_t size, const signature &s) {
    return size >= s.at + s.size && std::memcmp(head + s.at, s.bytes, s.size) == 0;
}

}  // namespace

bool couldbetiff(const uint8_t *head, size_t size) {
    static const char *const magics[] = {"II*\0", "MM\0*", "II+\0", "MM\0+"};
    // A shorter head is compared as far as it goes, so an empty one passes as a possible TIFF.
    const size_t n = std::min<size_t>(size, 4);
    for (const char *m : magics)
        if (std::memcmp(head, m, n) == 0)
            return true;
    return false;
}

size_t tiffheaderbytes(const uint8_t *head, size_t size) {
    // Version 43 in either byte order is BigTIFF, with a 16-byte header against the classic 8.
    return size >= 4 && head[0] == head[1] && (head[2] == 43 || head[3] == 43) ? 16 : 8;
}

const char *seemsto(const uint8_t *head, size_t size) {
    for (const signature &s : known) {
        // WEBP at offset 8 counts only behind a RIFF tag.
        if (s.at == 8 && !(size >= 4 && std::memcmp(head, "RIFF", 4) == 0))
            continue;
        if (matches(head, size, s))
            return s.kind;
    }
    return nullptr;
}

}  // namespace quorbel
