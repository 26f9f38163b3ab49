// The schedule of bands, apart from the runs: one reader filling bands in
// order, workers making them, part by part, in any order, one writer taking
// them back in order once every part is made, with no more than `inflight`
// bands between reader and writer, and a stop that frees every side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace {

using quorbel::band;
using quorbel::job;
using quorbel::schedule;

// Runs a reader, `workers` workers and a writer over `bands` bands of
// `parts` parts; the writer checks each band is the one it asked for, its
// every part made from what the reader put in it.
void runbands(uint64_t bands, unsigned inflight, unsigned workers, uint32_t parts = 1) {
    SCOPED_TRACE(std::to_string(bands) + " bands, " + std::to_string(inflight) + " in flight, " +
                 std::to_string(workers) + " workers, " + std::to_string(parts) + " parts");
    schedule work(bands, inflight, parts);
    std::atomic<int> between{0}, most{0};
    std::vector<std::atomic<int>> madecount(bands * parts);
    std::thread reader([&] {
        for (uint64_t n = 0; n < bands; n++) {
            band *b = work.empty(n);
            ASSERT_NE(b, nullptr);
            const int now = ++between;
            most = std::max(most.load(), now);
            b->indices.assign(3, static_cast<uint8_t>(n));
            b->blocks.assign(parts, {});
            work.filled(b);
        }
    });
    std::vector<std::thread> makers;
    for (unsigned w = 0; w < workers; w++)
        makers.emplace_back([&, w] {
            for (job j = work.take(); j.b; j = work.take()) {
                band *b = j.b;
                EXPECT_TRUE(j.ok);
                madecount[b->number * parts + j.part]++;
                if ((b->number + j.part + w) % 7 == 0)
                    std::this_thread::yield();  // out of order now and then
                b->blocks[j.part].assign(b->indices.rbegin(), b->indices.rend());
                b->blocks[j.part].push_back(static_cast<uint8_t>(j.part));
                work.made(j, quorbel::status_ok);
            }
        });
    for (uint64_t n = 0; n < bands; n++) {
        band *b = work.collect(n);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->number, n);
        EXPECT_EQ(b->status, quorbel::status_ok);
        ASSERT_EQ(b->blocks.size(), parts);
        for (uint32_t p = 0; p < parts; p++) {
            std::vector<uint8_t> expected(3, static_cast<uint8_t>(n));
            expected.push_back(static_cast<uint8_t>(p));
            EXPECT_EQ(b->blocks[p], expected) << "band " << n << " part " << p;
        }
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
    for (uint64_t n = 0; n < bands * parts; n++)
        EXPECT_EQ(madecount[n].load(), 1) << "band " << n / parts << " part " << n % parts;
}

TEST(schedule, bandscomebackinordereachmadeonceandnomoreinflight) {
    runbands(1, 1, 1);
    runbands(300, 1, 4);
    runbands(300, 3, 1);
    runbands(1000, 4, 8);
    runbands(2, 8, 3);  // fewer bands than slots
    // A band in parts, as a row of tiles is made: more parts than workers,
    // fewer, and one worker for them all.
    runbands(200, 4, 8, 24);
    runbands(300, 3, 8, 2);
    runbands(50, 2, 1, 5);
}

// A part that fails fails its band, whatever the others give, and the
// parts taken after it hear that the band has failed.
TEST(schedule, apartsfailurefailsitsband) {
    schedule work(2, 2, 3);
    for (uint64_t n = 0; n < 2; n++)
        work.filled(work.empty(n));
    const job first = work.take();
    EXPECT_TRUE(first.ok);
    work.made(first, quorbel::status_badoutput);
    const job second = work.take(), third = work.take();
    EXPECT_EQ(second.b, first.b);
    EXPECT_EQ(third.part, 2u);
    EXPECT_FALSE(second.ok);
    work.made(third, quorbel::status_ok);
    work.made(second, quorbel::status_ok);
    band *b = work.collect(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->status, quorbel::status_badoutput);
    // The next band's parts are its own, unharmed.
    for (uint32_t p = 0; p < 3; p++) {
        const job j = work.take();
        EXPECT_EQ(j.b->number, 1u);
        EXPECT_EQ(j.part, p);
        EXPECT_TRUE(j.ok);
        work.made(j, quorbel::status_ok);
    }
    EXPECT_EQ(work.collect(1)->status, quorbel::status_ok);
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
            for (job j = work.take(); j.b; j = work.take()) {
                work.made(j, quorbel::status_ok);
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
