// The threads and memory that the files of a batch (batch.h) take
// together, and one file's share of them.
#ifndef QUORBEL_BUDGET_H
#define QUORBEL_BUDGET_H

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "convert.h"

namespace quorbel {

// The threads and memory the files take together, handed out in the
// order they are asked for: a file that needs much waits until that much
// is free, and the ones asked for after it wait behind it, so that a large
// file gets its threads among small ones.
class budget {
public:
    budget(unsigned threads, uint64_t memory) : threads_(threads), memory_(memory) {}

    // Clamped to the whole, which every file may have alone.
    void take(unsigned &threads, uint64_t &memory) {
        threads = std::min(std::max(threads, 1u), threads_);
        memory = std::min(memory, memory_);
        std::unique_lock<std::mutex> hold(lock_);
        const uint64_t turn = next_++;
        ready_.wait(hold, [&] {
            return serving_ == turn && threads <= threads_ - usedthreads_ &&
                   memory <= memory_ - usedmemory_;
        });
        serving_++;
        usedthreads_ += threads;
        usedmemory_ += memory;
        ready_.notify_all();
    }

    // The requests made so far, answered or waiting.
    uint64_t asked() {
        std::lock_guard<std::mutex> hold(lock_);
        return next_;
    }

    void give(unsigned threads, uint64_t memory) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            usedthreads_ -= threads;
            usedmemory_ -= memory;
        }
        ready_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    const unsigned threads_;
    const uint64_t memory_;
    unsigned usedthreads_ = 0;
    uint64_t usedmemory_ = 0;
    uint64_t next_ = 0, serving_ = 0;
};

// One file's share: a thread while it plans, then what its plan takes
// while it writes; given back when it is done, however it ends.
class share : public admission {
public:
    explicit share(budget &b) : budget_(b) { budget_.take(threads_, memory_); }
    share(const share &) = delete;
    share &operator=(const share &) = delete;
    ~share() override { budget_.give(threads_, memory_); }

    void enter(unsigned threads, uint64_t memory) override {
        budget_.give(threads_, memory_);
        threads_ = memory_ = 0;
        budget_.take(threads, memory);
        threads_ = threads;
        memory_ = memory;
    }

private:
    budget &budget_;
    unsigned threads_ = 1;
    uint64_t memory_ = 0;
};

}  // namespace quorbel

#endif
