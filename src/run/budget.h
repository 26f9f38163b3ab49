// The threads and memory that the files of a batch (batch.h) take
// together, and one file's share of them.
#ifndef QUORBEL_BUDGET_H
#define QUORBEL_BUDGET_H

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "allocator.h"
#include "convert.h"
#include "processmemory.h"
#include "sizes.h"

namespace quorbel {

// The threads and memory the files take together, handed out in the
// order they are asked for: a file that needs much waits until that much
// is free, and the ones asked for after it wait behind it, so that a large
// file gets its threads among small ones.
class budget {
public:
    budget(unsigned threads, uint64_t memory) : threads_(threads), memory_(memory) {}

    // Clamped to the whole, which every file may have alone; of it, the
    // caller holds `heldthreads` and `heldmemory` already. A caller that
    // holds a share waits for what it lacks only, not in the order: a
    // request before it may be waiting for that very share.
    void take(unsigned &threads, uint64_t &memory, unsigned heldthreads = 0,
              uint64_t heldmemory = 0) {
        threads = std::min(std::max(threads, 1u), threads_);
        memory = std::min(memory, memory_);
        std::unique_lock<std::mutex> hold(lock_);
        const bool inorder = heldthreads == 0 && heldmemory == 0;
        const uint64_t turn = inorder ? next_++ : 0;
        ready_.wait(hold, [&] {
            return (!inorder || serving_ == turn) &&
                   threads <= threads_ - usedthreads_ + heldthreads &&
                   memory <= memory_ - usedmemory_ + heldmemory;
        });
        if (inorder)
            serving_++;
        usedthreads_ = usedthreads_ - heldthreads + threads;
        usedmemory_ = usedmemory_ - heldmemory + memory;
        ready_.notify_all();
    }

    // One file at a time is planned and waits to be written (share).
    std::mutex &planner() { return planner_; }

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
    std::mutex lock_, planner_;
    std::condition_variable ready_;
    const unsigned threads_;
    const uint64_t memory_;
    unsigned usedthreads_ = 0;
    uint64_t usedmemory_ = 0;
    uint64_t next_ = 0, serving_ = 0;
};

// One file's share: a thread and what its planning takes from before its
// fields are loaded, then what its plan takes while it writes; given back
// when it is done, however it ends, once what the file freed has left the
// process. The process's own, which each figure counts, the budget counts
// once; each file's own thread, which converts it, is counted instead.
//
// A file whose fields are large is planned and waits to be written alone
// among such files, keeping its share: what it has loaded stays counted,
// and it waits only for the files being written, which hold no one up.
// Other files, planned side by side, hold nothing while they wait, so
// that every file waiting gets through once those running are done.
class share : public admission {
public:
    explicit share(budget &b) : budget_(b) {}
    share(const share &) = delete;
    share &operator=(const share &) = delete;
    ~share() override {
        // What the file freed leaves the process, in every heap; a file of
        // a few mebibytes leaves its thread's heap's end, the rest of which
        // the next file of the thread reuses.
        if (memory_ > smallfile) {
            const releasing release;
        } else {
            releaseown();
        }
        budget_.give(threads_, memory_);
    }

    void planning(uint64_t memory) override {
        if (memory > add(processbytes(), largeplanning))
            planner_ = std::unique_lock<std::mutex>(budget_.planner());
        resize(1, memory);
    }
    void enter(unsigned threads, uint64_t memory) override {
        resize(threads, memory);
        if (planner_.owns_lock())
            planner_.unlock();
    }

private:
    // What planning a file of small fields takes at most: its read-ahead,
    // the codec's trial and its fields.
    static constexpr uint64_t largeplanning = 4 * mib;
    static constexpr uint64_t smallfile = 2 * mib;

    void resize(unsigned threads, uint64_t memory) {
        memory = add(memory > processbytes() ? memory - processbytes() : 0, threadbytes);
        if (!planner_.owns_lock()) {
            budget_.give(threads_, memory_);
            threads_ = 0;
            memory_ = 0;
        }
        budget_.take(threads, memory, threads_, memory_);
        threads_ = threads;
        memory_ = memory;
    }

    budget &budget_;
    std::unique_lock<std::mutex> planner_;  // while it is planned and waits
    unsigned threads_ = 0;
    uint64_t memory_ = 0;
};

}  // namespace quorbel

#endif
