// A batch's budget of threads and memory: each request clamped to the
// whole, answered in the order asked once what it takes is free.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "budget.h"

namespace {

using namespace std::chrono_literals;

// Waits until `b` has had `n` requests, answered or not.
void untilasked(quorbel::budget &b, uint64_t n) {
    while (b.asked() < n)
        std::this_thread::sleep_for(1ms);
}

struct got {
    unsigned threads;
    uint64_t memory;
};

// Asks `b` for `threads` and `memory` from a thread of its own, holding
// `heldthreads` and `heldmemory`; the future holds what was given.
std::future<got> takeapart(quorbel::budget &b, unsigned threads, uint64_t memory,
                           unsigned heldthreads = 0, uint64_t heldmemory = 0) {
    return std::async(std::launch::async, [=, &b] {
        got g{threads, memory};
        b.take(g.threads, g.memory, heldthreads, heldmemory);
        return g;
    });
}

TEST(budget, arequestisclampedtothewhole) {
    struct c {
        unsigned threads;
        uint64_t memory;
        unsigned wantthreads;
        uint64_t wantmemory;
    };
    for (const c &k : {c{0, 0, 1, 0}, c{3, 50, 3, 50}, c{9, 50, 4, 50}, c{2, 500, 2, 100},
                       c{100, 1000, 4, 100}}) {
        quorbel::budget b(4, 100);
        unsigned threads = k.threads;
        uint64_t memory = k.memory;
        b.take(threads, memory);
        EXPECT_EQ(threads, k.wantthreads) << k.threads;
        EXPECT_EQ(memory, k.wantmemory) << k.memory;
        b.give(threads, memory);
    }
}

// A request that does not fit waits until enough is given back, and one
// asked after it waits behind it even when it would fit at once.
TEST(budget, requestsareansweredinorderoncewhattheytakeisfree) {
    quorbel::budget b(4, 100);
    unsigned threads = 3;
    uint64_t memory = 10;
    b.take(threads, memory);
    auto large = takeapart(b, 2, 10);
    untilasked(b, 2);
    auto small = takeapart(b, 1, 10);
    untilasked(b, 3);
    EXPECT_EQ(large.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(small.wait_for(20ms), std::future_status::timeout);
    b.give(threads, memory);
    EXPECT_EQ(large.get().threads, 2u);
    EXPECT_EQ(small.get().threads, 1u);
}

// Memory is budgeted as threads are: a file over what is free waits.
TEST(budget, memorythatisnotfreewaits) {
    quorbel::budget b(8, 100);
    unsigned threads = 1;
    uint64_t memory = 70;
    b.take(threads, memory);
    auto next = takeapart(b, 1, 40);
    untilasked(b, 2);
    EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
    b.give(threads, memory);
    EXPECT_EQ(next.get().memory, 40u);
}

// A file that holds a share while it plans, then asks for more, is not
// held behind a request made meanwhile that waits for that very share.
TEST(budget, ashareheldwhileplanningisnotqueuedbehindonethatwaitsforit) {
    quorbel::budget b(2, 100);
    unsigned planning = 1;
    uint64_t planned = 40;
    b.take(planning, planned);
    unsigned others = 1;
    uint64_t writing = 30;
    b.take(others, writing);  // a file being written
    auto whole = takeapart(b, 2, 100);
    untilasked(b, 3);
    auto grown = takeapart(b, 1, 80, planning, planned);
    EXPECT_EQ(grown.wait_for(20ms), std::future_status::timeout);  // the writer's 30
    b.give(others, writing);
    ASSERT_EQ(grown.wait_for(5s), std::future_status::ready) << "held behind the whole";
    EXPECT_EQ(grown.get().memory, 80u);
    b.give(1, 80);
    EXPECT_EQ(whole.get().threads, 2u);
}

}  // namespace
