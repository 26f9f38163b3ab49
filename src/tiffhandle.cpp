/*
 * Builds the options a TIFF handle is opened with: a cap on any single allocation by the library
 * and, if asked, silence for its warnings.
 */
#include "tiffhandle.h"

#include <algorithm>

namespace quorbel {

namespace {

int silence(TIFF *, void *, const char *, const char *, va_list) { return 1; }

}  // namespace

openoptions makeoptions(uint64_t maxalloc, bool quiet) {
    openoptions o(TIFFOpenOptionsAlloc());
    if (!o)
        return o;
    // The setter takes a signed size, so a limit of UINT64_MAX is brought down to the largest one
    // rather than turning negative.
    const uint64_t cap = std::min<uint64_t>(maxalloc, uint64_t{TIFF_TMSIZE_T_MAX});
    TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), static_cast<tmsize_t>(cap));
    if (quiet)
        TIFFOpenOptionsSetWarningHandlerExtR(o.get(), silence, nullptr);
    return o;
}

}  // namespace quorbel
