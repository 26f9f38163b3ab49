/*
 * Turns counts of finished rows into a throttled status line. The caller announces an image with
 * nextimage, then passes running row totals to update, which converts them to pixels and asks
 * statusline whether a redraw is due before working out speed and time left.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "messages.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr auto quiettime = std::chrono::seconds(1);        // no line before this
constexpr auto interval = std::chrono::milliseconds(100);  // nor more often

std::atomic<bool> muted{false};

}  // namespace

void muteprogress() { muted.store(true); }

statusline::statusline(bool on)
    : on_(on && isatty(STDERR_FILENO)), start_(clock::now()), last_(start_) {}

statusline::~statusline() {
    if (shown_)
        showstatus("");
}

bool statusline::due(double &seconds) {
    if (!on_)
        return false;
    const clock::time_point now = clock::now();
    // The interval counts only once a line has been drawn: after a draw at 1.00 s, a call at 1.05
    // s is dropped.
    if (now - start_ < quiettime || (shown_ && now - last_ < interval))
        return false;
    last_ = now;
    seconds = std::chrono::duration<double>(now - start_).count();
    return true;
}

void statusline::show(const char *line) {
    showstatus(line);
    shown_ = true;
}

// A zero pixels or rowwidth turns the line off, which also keeps update from dividing by either.
progress::progress(uint64_t pixels, uint32_t rowwidth, bool quiet)
    : line_(!quiet && !muted.load() && pixels > 0 && rowwidth > 0), pixels_(pixels),
      rowwidth_(rowwidth) {}

void progress::nextimage(uint32_t width) {
    // Rows restart at 0 with each image: with 100 pixels done, 5 rows of width 20 make 200.
    before_ = done_;
    width_ = width;
}

void progress::update(uint64_t rows) {
    // Never past the whole, so the share only rises.
    done_ = std::min(add(before_, mul(rows, width_)), pixels_);
    double seconds = 0;
    if (!line_.due(seconds))
        return;
    // due has let at least a second pass, so the divisor is never near zero.
    const double rate = static_cast<double>(done_) / seconds;  // pixels a second
    const double left = rate > 0 ? static_cast<double>(pixels_ - done_) / rate : 0;
    char line[128];
    std::snprintf(line, sizeof line, "quorbel: %3u%%, %.0f rows/s, %.0f s left",
                  static_cast<unsigned>(static_cast<double>(done_) * 100 / pixels_),
                  rate / rowwidth_, left);
    line_.show(line);
}

}  // namespace quorbel
