// Trying the output's fields and codec on scratch images in memory, before
// anything touches the disk: the library's choice of strip height on an
// image of the real size, and a small encode that catches a codec or
// setting the library refuses only at its first write.
#ifndef QUORBEL_CODECTRIAL_H
#define QUORBEL_CODECTRIAL_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "settings.h"
#include "sizes.h"

namespace quorbel {

// The strip height the library gives the output for a request of
// `requested` rows (below 1: its default), with the row size checked
// against the width. Gives status_ok, or the status of the side at fault
// after a message.
int probestripheight(TIFF *in, const char *inname, const char *outname, const settings &opts,
                     uint32_t width, uint32_t length, int32_t requested, uint32_t &rowsperstrip);

// The most the trials take at once: a scratch image in memory with its
// codec's encoder (Zstandard's and lossless WebP's the largest).
constexpr uint64_t trialbytes = 2 * mib;

// Encodes a small image with the output's fields; false when the library
// refuses it (it says why). For JPEG, `jpegtables` receives the tables the
// strips are encoded against, which the output must carry.
bool trialencode(TIFF *in, const char *outname, const settings &opts,
                 std::vector<uint8_t> &jpegtables);

// The message and status for a codec or codec setting the output cannot
// have.
int refusal(const char *outname, uint16_t compression);

}  // namespace quorbel

#endif
