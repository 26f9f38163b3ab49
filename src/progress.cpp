/*
 * Turns the count of finished rows into a status line, using the average rate since construction,
 * and blanks it on destruction if one was drawn.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "messages.h"

namespace quorbel {

namespace {

constexpr auto quiettime = std::chrono::seconds(1);        // no line before this
constexpr auto interval = std::chrono::milliseconds(100);  // nor more often

}  // namespace

// Zero rows turn it off, which keeps update from dividing by zero.
progress::progress(uint64_t rows, bool quiet)
    : on_(!quiet && isatty(STDERR_FILENO) && rows > 0), rows_(rows), start_(clock::now()),
      last_(start_) {}

progress::~progress() {
    if (shown_)
        showstatus("");
}

void progress::update(uint64_t done) {
    if (!on_)
        return;
    const clock::time_point now = clock::now();
    if (now - start_ < quiettime || (shown_ && now - last_ < interval))
        return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The quiettime check leaves seconds at 1 or more; 300 of 1000 rows after 2 s give 30%, 150
    // rows/s and 5 s left.
    const double rate = done / seconds;
    const double left = rate > 0 ? (rows_ - done) / rate : 0;
    char line[128];
    std::snprintf(line, sizeof line, "quorbel: %3u%%, %.0f rows/s, %.0f s left",
                  static_cast<unsigned>(done * 100 / rows_), rate, left);
    showstatus(line);
    shown_ = true;
}

}  // namespace quorbel
