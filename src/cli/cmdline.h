// The command line: options into settings, and the usage text.
#ifndef QUORBEL_CMDLINE_H
#define QUORBEL_CMDLINE_H

#include <string>
#include <vector>

#include "settings.h"

namespace quorbel {

// What the command line asks for: a conversion, or one of the texts.
enum class request { convert, help, version };

struct commandline {
    request asked = request::convert;
    settings opts;
    const char *input = nullptr;
    const char *output = nullptr;
    // -d DIR: the folder, and the inputs converted into it; null without -d.
    const char *directory = nullptr;
    std::vector<const char *> inputs;
    // On misuse: the line that names the option or the file names and
    // says what is wrong, printed before the usage text.
    std::string misuse;
};

// The usage text, one line per entry, ended by a null pointer.
extern const char *const usagelines[];

// The full help (-h, --help), one line per entry, ended by a null pointer.
extern const char *const helptext[];

// Fills `cl` from the argument vector. False on misuse, with its line in
// `cl.misuse`: an unknown option, an option without its value, a refused
// value of -p, -c, -j, -M, -t or -O, options that do not go together, or
// other than exactly two file names (without -d) or no file name (with
// -d). Prints nothing. Resets getopt, so it may be called more than once.
bool parsecommandline(int argc, char *const argv[], commandline &cl);

// Reads a -c value into the compression settings; false if not accepted.
bool parsecompression(const char *value, settings &opts);

// Prints `reason`, a misuse's line, then the usage text on standard error,
// and exits with status -1.
[[noreturn]] void usage(const std::string &reason);

// Print the full help, or the version of the tool and of libtiff, on
// standard output; false, with errno set, when standard output cannot be
// written.
bool printhelp();
bool printversion();

}  // namespace quorbel

#endif
