/*
 * Gathers timed stages from the threads into one list in memory and dumps it as text when
 * writetimeline() is called. A timed object notes its start when built and passes it to record()
 * when destroyed, which adds the thread's number and the end time.
 */
#include "timeline.h"

#ifdef QUORBEL_TIMELINE

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quorbel {

namespace {

using clock = std::chrono::steady_clock;

struct event {
    int thread;
    timeline what;
    long long start, end;
};

std::mutex recordlock;
// Touched only with recordlock held, since a push_back may move the whole array.
std::vector<event> &events() {
    static std::vector<event> all;
    return all;
}
std::atomic<int> threads{0};

// steady_clock is CLOCK_MONOTONIC, from the same origin as the benchmark's.
long long now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
        .count();
}

// Numbers threads from 0 in the order they first record, not the order they start.
int thisthread() {
    thread_local const int id = threads++;
    return id;
}

const char *name(timeline s) {
    switch (s) {
    case timeline::wait:
        return "wait";
    case timeline::read:
        return "read";
    case timeline::expand:
        return "expand";
    case timeline::encode:
        return "encode";
    case timeline::write:
        return "write";
    case timeline::open:
        return "open";
    case timeline::close:
        return "close";
    }
    return "?";
}

}  // namespace

long long timelinenow() { return now(); }

void record(timeline what, long long start) {
    // The end is read before the lock is taken, so waiting for other threads doesn't lengthen the
    // stage.
    const event e{thisthread(), what, start, now()};
    std::lock_guard<std::mutex> guard(recordlock);
    events().push_back(e);
}

timed::timed(timeline what) : what_(what), start_(now()) {}

timed::~timed() { record(what_, start_); }

void writetimeline() {
    const char *path = std::getenv("QUORBEL_TIMELINE");
    if (!path || !*path)
        return;
    // Truncates the file; the list is never cleared, so a later call would write everything again.
    std::FILE *f = std::fopen(path, "w");
    if (!f)
        return;
    std::lock_guard<std::mutex> guard(recordlock);
    for (const event &e : events())
        std::fprintf(f, "%d %s %lld %lld\n", e.thread, name(e.what), e.start, e.end);
    std::fclose(f);
}

}  // namespace quorbel

#endif
