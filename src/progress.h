// One line of progress on a long run, for a person at a terminal: the
// share of rows done, the rows per second and the time left, updated in
// place at most ten times a second once the run has taken a second, and
// cleared at the end, whatever the end. Nothing at all when standard
// error is not a terminal, so scripts see only the tool's own messages.
// The line is drawn through the message reporter, which clears it before
// any message.
#ifndef QUORBEL_PROGRESS_H
#define QUORBEL_PROGRESS_H

#include <chrono>
#include <cstdint>

namespace quorbel {

class progress {
public:
    // Rows in all; `quiet` turns it off on a terminal too.
    progress(uint64_t rows, bool quiet);
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;
    ~progress();

    void update(uint64_t done);

private:
    using clock = std::chrono::steady_clock;
    bool on_;
    uint64_t rows_;
    clock::time_point start_, last_;
    bool shown_ = false;
};

}  // namespace quorbel

#endif
