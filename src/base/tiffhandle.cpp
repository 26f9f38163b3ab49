/*
 * Builds the options a libtiff handle is opened with: a cap on single allocations and handlers for
 * its messages. Errors and unsilenced warnings pass through named to emitlibrary.
 */
#include "tiffhandle.h"

#include <algorithm>

#include "messages.h"

namespace quorbel {

namespace {

// Returning 1 tells libtiff the message is dealt with, so its global handler is not called as
// well.
int silence(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// The handle's messages, naming its file; called from within the library,
// so nothing is thrown back into it.
int named(bool warning, TIFF *tif, const char *module, const char *format, va_list ap) {
    try {
        emitlibrary(warning, tif ? TIFFFileName(tif) : nullptr, module, format, ap);
    } catch (...) {
    }
    return 1;
}

int namederror(TIFF *tif, void *, const char *module, const char *format, va_list ap) {
    return named(false, tif, module, format, ap);
}

int namedwarning(TIFF *tif, void *, const char *module, const char *format, va_list ap) {
    return named(true, tif, module, format, ap);
}

}  // namespace

openoptions makeoptions(uint64_t maxalloc, bool quiet) {
    openoptions o(TIFFOpenOptionsAlloc());
    // A failed allocation goes back as an empty pointer, which the caller can test.
    if (!o)
        return o;
    // Clamped before the cast to a signed type, where UINT64_MAX would become -1.
    const uint64_t cap = std::min<uint64_t>(maxalloc, uint64_t{TIFF_TMSIZE_T_MAX});
    TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), static_cast<tmsize_t>(cap));
    TIFFOpenOptionsSetErrorHandlerExtR(o.get(), namederror, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(o.get(), quiet ? silence : namedwarning, nullptr);
    return o;
}

}  // namespace quorbel
