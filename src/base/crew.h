// A few threads kept for work cut into parts: launch() hands the parts out
// to them and returns, wait() has the calling thread take the parts left
// and returns when every part is done. Threads that cannot be started mean
// fewer of them; with none, launch() does every part in the calling thread.
#ifndef QUORBEL_CREW_H
#define QUORBEL_CREW_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorbel {

class crew {
public:
    crew() = default;
    crew(const crew &) = delete;
    crew &operator=(const crew &) = delete;
    ~crew();

    // Starts up to `helpers` threads beside the calling thread.
    void start(unsigned helpers);

    // The helpers started.
    size_t helpers() const { return helpers_.size(); }

    // Calls part(i) once for every i below `parts`, on any of the threads,
    // after the parts launched before are done. `part` must not throw.
    void launch(size_t parts, std::function<void(size_t)> part);
    // Returns when the parts launched are done.
    void wait();

private:
    void helperloop();
    void takeparts();

    std::vector<std::thread> helpers_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    uint64_t round_ = 0;  // run() calls so far
    unsigned busy_ = 0;   // helpers still in this round
    bool stopping_ = false;
    size_t parts_ = 0;
    std::function<void(size_t)> part_;
    std::atomic<size_t> next_{0};
};

}  // namespace quorbel

#endif
