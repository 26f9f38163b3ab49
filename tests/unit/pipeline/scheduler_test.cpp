// The schedule of bands, apart from the runs: one reader filling bands in
// order, workers making them in any order, one writer taking them back in
// order, with no more than `inflight` bands between reader and writer, and
// a stop that frees every side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace {

using quorbel::band;
using quorbel::schedule;

// Runs a reader, `workers` workers and a writer over `bands` bands; the
// writer checks each band is the one it asked for, made from what the
// reader put in it.
void runbands(uint64_t bands, unsigned inflight, unsigned workers) {
    SCOPED_TRACE(std::to_string(bands) + " bands, " + std::to_string(inflight) + " in flight, " +
                 std::to_string(workers) + " workers");
    schedule work(bands, inflight);
    std::atomic<int> between{0}, most{0};
    std::vector<std::atomic<int>> madecount(bands);
    std::thread reader([&] {
        for (uint64_t n = 0; n < bands; n++) {
            band *b = work.empty(n);
            ASSERT_NE(b, nullptr);
            const int now = ++between;
            most = std::max(most.load(), now);
            b->indices.assign(3, static_cast<uint8_t>(n));
            work.filled(b);
        }
    });
    std::vector<std::thread> makers;
    for (unsigned w = 0; w < workers; w++)
        makers.emplace_back([&, w] {
            while (band *b = work.take()) {
                madecount[b->number]++;
                if ((b->number + w) % 7 == 0)
                    std::this_thread::yield();  // out of order now and then
                b->blocks.assign(1, std::vector<uint8_t>(b->indices.rbegin(), b->indices.rend()));
                work.made(b);
            }
        });
    for (uint64_t n = 0; n < bands; n++) {
        band *b = work.collect(n);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->number, n);
        ASSERT_EQ(b->blocks.size(), 1u);
        EXPECT_EQ(b->blocks[0], std::vector<uint8_t>(3, static_cast<uint8_t>(n)));
        --between;
        work.release(b);
    }
    // As the pipeline does: the writer, done, stops the schedule, which
    // frees the workers still waiting for a band.
    work.stop();
    reader.join();
    for (std::thread &t : makers)
        t.join();
    EXPECT_LE(most.load(), static_cast<int>(inflight));
    for (uint64_t n = 0; n < bands; n++)
        EXPECT_EQ(madecount[n].load(), 1) << "band " << n;
}

TEST(schedule, bandscomebackinordereachmadeonceandnomoreinflight) {
    runbands(1, 1, 1);
    runbands(300, 1, 4);
    runbands(300, 3, 1);
    runbands(1000, 4, 8);
    runbands(2, 8, 3);  // fewer bands than slots
}

// The writer stops collecting: the reader waits for memory, the workers for
// bands; stop frees them all with nothing, and a collect after it too.
TEST(schedule, stopfreeseverysidethatwaits) {
    schedule work(100, 2);
    std::atomic<int> filled{0};
    std::thread reader([&] {
        for (uint64_t n = 0;; n++) {
            band *b = work.empty(n);
            if (!b)
                return;
            work.filled(b);
            ++filled;
        }
    });
    std::vector<std::thread> makers;
    std::atomic<int> made{0};
    for (int w = 0; w < 3; w++)
        makers.emplace_back([&] {
            while (band *b = work.take()) {
                work.made(b);
                ++made;
            }
        });
    // Both slots filled and made; the reader then waits on band 2's memory.
    while (made.load() < 2)
        std::this_thread::yield();
    work.stop();
    reader.join();
    for (std::thread &t : makers)
        t.join();
    EXPECT_EQ(filled.load(), 2);
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(work.collect(0), nullptr);
}

}  // namespace
