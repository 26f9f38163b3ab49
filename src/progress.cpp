#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace quorbel {

namespace {

constexpr auto quiettime = std::chrono::seconds(1);        // no line before this
constexpr auto interval = std::chrono::milliseconds(100);  // nor more often

}  // namespace

progress::progress(uint32_t rows, bool quiet)
    : on_(!quiet && isatty(STDERR_FILENO) && rows > 0), rows_(rows), start_(clock::now()),
      last_(start_) {}

progress::~progress() {
    if (shown_)
        std::fprintf(stderr, "\r%*s\r", width_, "");
}

void progress::update(uint32_t done) {
    if (!on_)
        return;
    const clock::time_point now = clock::now();
    if (now - start_ < quiettime || (shown_ && now - last_ < interval))
        return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = done / seconds;
    const double left = rate > 0 ? (rows_ - done) / rate : 0;
    char line[128];
    const int n = std::snprintf(line, sizeof line, "quorbel: %3u%%, %.0f rows/s, %.0f s left",
                                static_cast<unsigned>(uint64_t{done} * 100 / rows_), rate, left);
    // Padded to the longest line shown, so that a shorter one covers it.
    std::fprintf(stderr, "\r%-*s", width_, line);
    std::fflush(stderr);
    if (n > width_)
        width_ = n;
    shown_ = true;
}

}  // namespace quorbel
