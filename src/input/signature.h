// What a file that the library refuses as a TIFF seems to be, from its
// first bytes: so that a PNG renamed to .tif is called a PNG image.
#ifndef QUORBEL_SIGNATURE_H
#define QUORBEL_SIGNATURE_H

#include <cstddef>
#include <cstdint>

namespace quorbel {

// The bytes of the start of a file that decide it.
constexpr size_t signaturebytes = 12;

// Whether the `size` first bytes of a file (fewer than signaturebytes at
// its end) could begin a TIFF or BigTIFF header, either byte order; true
// for none at all.
bool couldbetiff(const uint8_t *head, size_t size);

// The bytes of the header that a file beginning with `head` (as
// couldbetiff) has: 16 for BigTIFF, else 8.
size_t tiffheaderbytes(const uint8_t *head, size_t size);

// What a file beginning with `head` seems to be ("a PNG image"), for the
// common formats; null for none known.
const char *seemsto(const uint8_t *head, size_t size);

}  // namespace quorbel

#endif
