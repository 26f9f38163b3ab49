/*
 * Formats messages and writes them to standard error through emit(), which holds one mutex while
 * it clears the progress line and writes the text. emitf, warnf and the libtiff handlers build
 * their text before taking that lock. showstatus draws under the same mutex and records the line,
 * whose length tells emit how much to blank. emitlast stands apart: it allocates nothing and does
 * not wait for the mutex.
 */
#include "messages.h"

#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "scratchfile.h"

namespace quorbel {

namespace {

std::mutex &lock() {
    static std::mutex m;
    return m;
}

std::string &shownstatus() {  // guarded by lock()
    static std::string line;
    return line;
}

std::atomic<bool> warningson{true};

// One write(2) per piece, retried until all of it is out or it fails; a
// failed write to standard error has nowhere to be reported.
void writeall(const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // write may take only part of the data, so the next call goes on from where it stopped.
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Tries the stack buffer first: a text of up to 511 bytes fits beside its terminator, while one of
// 512 is formatted again into 513 bytes. The first pass uses up the copy, since a va_list cannot
// be walked twice, and ap is left for the second. A formatting error gives an empty string.
std::string vformat(const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, ap);
    return std::string(big.data(), static_cast<size_t>(n));
}

// Called from within the library, so nothing may be thrown out of them; a
// message that cannot be formed for want of memory is lost, and the
// failure it tells of still fails the run.
void libraryerror(const char *module, const char *format, va_list ap) {
    try {
        emitlibrary(false, nullptr, module, format, ap);
    } catch (...) {
    }
}

void librarywarning(const char *module, const char *format, va_list ap) {
    try {
        emitlibrary(true, nullptr, module, format, ap);
    } catch (...) {
    }
}

}  // namespace

void emit(const std::string &text, bool warning) {
    if (warning && !warningson.load())
        return;
    std::lock_guard<std::mutex> guard(lock());
    const std::string &shown = shownstatus();
    if (!shown.empty()) {
        const std::string blank = "\r" + std::string(shown.size(), ' ') + "\r";
        writeall(blank.data(), blank.size());
        shownstatus().clear();
    }
    writeall(text.data(), text.size());
}

void emitlast(const char *text) noexcept {
    // Waiting here could last for ever if the holder of the lock is itself stuck, so without the
    // lock the text goes out with nothing cleared.
    std::unique_lock<std::mutex> guard(lock(), std::try_to_lock);
    if (guard.owns_lock() && !shownstatus().empty()) {
        writeall("\r", 1);
        for (size_t i = 0; i < shownstatus().size(); i++)
            writeall(" ", 1);
        writeall("\r", 1);
    }
    writeall(text, std::strlen(text));
}

void emitf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string text = vformat(format, ap);
    va_end(ap);
    emit(text);
}

void warnf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string text = vformat(format, ap);
    va_end(ap);
    emit(text, true);
}

void setwarnings(bool on) { warningson.store(on); }

// With file a.tif and module TIFFOpen, the body "a.tif: gone" becomes "TIFFOpen: a.tif: gone."
// because it names the file already, while "bad tag" becomes "a.tif: TIFFOpen: bad tag."
std::string librarytext(bool warning, const char *file, const char *module, const char *format,
                        va_list ap) {
    const std::string body = vformat(format, ap);
    const std::string named = file ? std::string(file) + ": " : std::string();
    const bool namesfile = !file || (module && std::strcmp(module, file) == 0) ||
                           body.compare(0, named.size(), named) == 0;
    std::string text = namesfile ? std::string() : named;
    if (module)
        text += std::string(module) + ": ";
    if (warning)
        text += "Warning, ";
    text += body;
    text += ".\n";
    return text;
}

void emitlibrary(bool warning, const char *file, const char *module, const char *format,
                 va_list ap) {
    emit(librarytext(warning, file, module, format, ap), warning);
}

void installlibraryhandlers() {
    TIFFSetErrorHandler(libraryerror);
    TIFFSetWarningHandler(librarywarning);
    // libtiff calls both kinds of handler when both are set, so the extended ones are cleared lest
    // a message be printed twice.
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
}

void showstatus(const std::string &line) {
    std::lock_guard<std::mutex> guard(lock());
    std::string &shown = shownstatus();
    if (line.empty() && shown.empty())
        return;
    // Padded to the line shown, so that a shorter one covers it.
    std::string text = "\r" + line;
    if (line.size() < shown.size())
        text += std::string(shown.size() - line.size(), ' ');
    // An empty line over 10 shown characters writes 10 spaces, and this brings the cursor back to
    // the first column.
    if (line.empty())
        text += "\r";
    writeall(text.data(), text.size());
    shown = line;
}

bool reporterror(const char *name, const char *format, int err) {
    emitf(format, name, std::strerror(err));
    return false;
}

bool reporterror(const char *name, temporaryfault, int err) {
    emitf(msg_temporarytext, name, std::strerror(err), temporarydirectory().c_str());
    return false;
}

}  // namespace quorbel
