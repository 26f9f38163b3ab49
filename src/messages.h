// The tool's own messages: one line on standard error, naming the input.
#ifndef QUORBEL_MESSAGES_H
#define QUORBEL_MESSAGES_H

namespace quorbel {

constexpr const char *msg_notpalette = "%s: Expecting a palette image.\n";
constexpr const char *msg_nocolormap = "%s: No colormap (not a valid palette image).\n";
constexpr const char *msg_not8bit = "%s: Sorry, can only handle 8-bit images.\n";
constexpr const char *msg_notonesample = "%s: Sorry, can only handle one sample per pixel.\n";
constexpr const char *msg_samefile = "%s: Input and output are the same file.\n";
constexpr const char *msg_rowsize = "%s: Row size does not match the image width.\n";
constexpr const char *msg_memory = "%s: Not enough memory for the image's strips.\n";

// Prints `format` with the input's name; always false, so that a failing
// check can return report(...).
bool report(const char *name, const char *format);

}  // namespace quorbel

#endif
