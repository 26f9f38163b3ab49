/*
 * Runs numbered parts on helper threads, one round at a time. launch() publishes a round under
 * lock_ and wakes the helpers, which draw part numbers from next_, as wait() does in the calling
 * thread. Every helper checks out through busy_, even with no part left for it, so at zero part_
 * can be replaced.
 */
#include "crew.h"

#include <system_error>

namespace quorbel {

crew::~crew() {
    // Helpers test stopping_ before they look at the round, so without this wait parts could be
    // dropped.
    wait();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : helpers_)
        t.join();
}

// Must come before the first launch: a new helper starts with seen at 0 and would join an earlier
// round that busy_ did not count it in.
void crew::start(unsigned helpers) {
    for (unsigned i = 0; i < helpers; i++) {
        try {
            helpers_.emplace_back([this] { helperloop(); });
        } catch (const std::system_error &) {
            return;  // fewer helpers
        }
    }
}

void crew::takeparts() {
    for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < parts_;)
        part_(i);
}

void crew::helperloop() {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [&] { return stopping_ || round_ != seen; });
            if (stopping_)
                return;
            seen = round_;
        }
        takeparts();
        std::lock_guard<std::mutex> hold(lock_);
        if (--busy_ == 0)
            done_.notify_one();
    }
}

void crew::launch(size_t parts, std::function<void(size_t)> part) {
    wait();
    if (helpers_.empty()) {
        for (size_t i = 0; i < parts; i++)
            part(i);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        parts_ = parts;
        part_ = std::move(part);
        next_.store(0, std::memory_order_relaxed);
        busy_ = static_cast<unsigned>(helpers_.size());
        round_++;
    }
    wake_.notify_all();
}

void crew::wait() {
    if (helpers_.empty())
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (busy_ == 0)
            return;
    }
    takeparts();
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return busy_ == 0; });
}

}  // namespace quorbel
