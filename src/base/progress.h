// One line of progress on a long run, for a person at a terminal: the
// share of the output done, the rows per second and the time left, updated
// in place at most ten times a second once the run has taken a second, and
// cleared at the end, whatever the end. Nothing at all when standard
// error is not a terminal, so scripts see only the tool's own messages.
// The line is drawn through the message reporter, which clears it before
// any message.
//
// One line runs over every image of the output, its overviews included:
// the work is counted in pixels, so that an overview's rows count by their
// width, and the speed is given in rows of the full-resolution image.
#ifndef QUORBEL_PROGRESS_H
#define QUORBEL_PROGRESS_H

#include <chrono>
#include <cstdint>

namespace quorbel {

// From now on no run draws a line of its own: a run of several files
// draws one for them all (batch.h).
void muteprogress();

// A line of progress as it is drawn: through the message reporter, not
// before the run has taken a second nor more often than ten times a
// second, and cleared when it goes, if it was drawn. Off, it draws nothing.
class statusline {
public:
    explicit statusline(bool on);
    statusline(const statusline &) = delete;
    statusline &operator=(const statusline &) = delete;
    ~statusline();

    // Whether a line is due now; if so, `seconds` since the start.
    bool due(double &seconds);
    void show(const char *line);

private:
    using clock = std::chrono::steady_clock;
    bool on_;
    clock::time_point start_, last_;
    bool shown_ = false;
};

class progress {
public:
    // `pixels` of every image in all, the full-resolution image's rows
    // `rowwidth` wide; `quiet` turns it off on a terminal too.
    progress(uint64_t pixels, uint32_t rowwidth, bool quiet);
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    // The next image, `width` pixels wide, follows the ones done: the rows
    // update hears of from now on are its own.
    void nextimage(uint32_t width);
    // The current image's first `rows` rows are done.
    void update(uint64_t rows);

private:
    statusline line_;
    uint64_t pixels_;
    uint32_t rowwidth_;
    uint64_t before_ = 0;  // the pixels of the images before the current one
    uint64_t done_ = 0;    // pixels done, the current image's included
    uint32_t width_ = 0;   // the current image's
};

}  // namespace quorbel

#endif
