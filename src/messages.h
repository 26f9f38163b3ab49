// The tool's own messages: one line on standard error, naming the file it
// is about (the input, or the output for the output's faults).
#ifndef QUORBEL_MESSAGES_H
#define QUORBEL_MESSAGES_H

#include <cstdio>

namespace quorbel {

constexpr const char *msg_notpalette = "%s: Expecting a palette image.\n";
constexpr const char *msg_nocolormap = "%s: No colormap (not a valid palette image).\n";
constexpr const char *msg_not8bit = "%s: Sorry, can only handle 8-bit images.\n";
constexpr const char *msg_notonesample = "%s: Sorry, can only handle one sample per pixel.\n";
constexpr const char *msg_samefile = "%s: Input and output are the same file.\n";
constexpr const char *msg_rowsize = "%s: Row size does not match the image width.\n";
constexpr const char *msg_memory = "%s: Not enough memory for the image's strips.\n";
constexpr const char *msg_nodecoder =
    "%s: Sorry, this libtiff cannot decode compression %u.\n";
constexpr const char *msg_noencoder =
    "%s: Sorry, this libtiff cannot encode compression %u.\n";
constexpr const char *msg_refused = "%s: The output's compression settings were refused.\n";
constexpr const char *msg_fieldrefused = "%s: The library refused the output's field %u.\n";
constexpr const char *msg_blockmissing = "%s: %s %u is not in the file.\n";
constexpr const char *msg_zerostrip = "%s: The output would have strips of 0 rows.\n";
constexpr const char *msg_overlimit =
    "%s: The conversion needs %llu MiB of memory, over the limit of %llu MiB; "
    "raise it with -M.\n";
constexpr const char *msg_cannotcreate = "%s: Cannot create the output: %s\n";
constexpr const char *msg_notseekable =
    "%s: Cannot write a TIFF into a pipe; the output must be a seekable file.\n";

// Prints `format` with the file's name and then the further values; always
// false, so that a failing check can return report(...).
template <typename... values>
bool report(const char *name, const char *format, values... v) {
    std::fprintf(stderr, format, name, v...);
    return false;
}

// The same, giving `status`: for a failing step that ends the run.
template <typename... values>
int failwith(int status, const char *name, const char *format, values... v) {
    report(name, format, v...);
    return status;
}

// Prints `format` with the file's name and the system's text for `err`.
bool reporterror(const char *name, const char *format, int err);

}  // namespace quorbel

#endif
