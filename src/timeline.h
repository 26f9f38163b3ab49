// A record of where a run's time goes, thread by thread, for the
// benchmark: built only with -DQUORBEL_TIMELINE, and then written only when
// the environment names a file in QUORBEL_TIMELINE. Each line is
// "thread stage start_ns end_ns", times from the start of the run. In any
// other build the probes are empty and cost nothing.
#ifndef QUORBEL_TIMELINE_H
#define QUORBEL_TIMELINE_H

namespace quorbel {

enum class timeline { wait, read, expand, encode, write };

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

// Writes what was recorded, once the threads are done.
void writetimeline();

#else

class timed {
public:
    explicit timed(timeline) {}
};
inline void writetimeline() {}

#endif

}  // namespace quorbel

#endif
