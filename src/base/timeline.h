// A record of where a run's time goes, thread by thread, for the
// benchmark: built only with -DQUORBEL_TIMELINE, and then written only when
// the environment names a file in QUORBEL_TIMELINE. Each line is
// "thread stage start_ns end_ns", times on CLOCK_MONOTONIC, so that the
// benchmark can set them against the process's own start and end. In any
// other build the probes are empty and cost nothing.
#ifndef QUORBEL_TIMELINE_H
#define QUORBEL_TIMELINE_H

namespace quorbel {

// The pipeline's stages, and the calling thread's work before the
// pipeline (opening the input, planning, creating the output) and after it
// (the directory, the flush, the file put in place).
enum class timeline { wait, read, expand, encode, write, open, close };

#ifdef QUORBEL_TIMELINE

// Times the scope it lives in as `what`.
class timed {
public:
    explicit timed(timeline what);
    ~timed();
    timed(const timed &) = delete;
    timed &operator=(const timed &) = delete;

private:
    timeline what_;
    long long start_;
};

// The clock of the record, and a stage that began at `start` and ends now.
long long timelinenow();
void record(timeline what, long long start);

// Writes what was recorded, once the threads are done.
void writetimeline();

#else

class timed {
public:
    explicit timed(timeline) {}
};
inline long long timelinenow() { return 0; }
inline void record(timeline, long long) {}
inline void writetimeline() {}

#endif

}  // namespace quorbel

#endif
