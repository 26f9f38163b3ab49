// A few threads kept for work cut into parts: run() hands the parts out to
// them and to the calling thread, and returns when every part is done.
// Threads that cannot be started mean fewer of them; with none, the
// calling thread does every part.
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

    // Calls part(i) once for every i below `parts`, on any of the threads.
    // `part` must not throw.
    void run(size_t parts, const std::function<void(size_t)> &part);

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
    const std::function<void(size_t)> *part_ = nullptr;
    std::atomic<size_t> next_{0};
};

}  // namespace quorbel

#endif
