// The crew: every part done once per launch, each launch after the one
// before, and with no helpers all in the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "crew.h"

namespace quorbel {
namespace {

TEST(crew, everypartisdoneoncebeforewaitreturns) {
    for (const unsigned helpers : {0u, 1u, 5u}) {
        SCOPED_TRACE(testing::Message() << helpers << " helpers");
        crew team;
        team.start(helpers);
        std::vector<std::atomic<int>> done(37);
        for (int round = 1; round <= 50; round++) {
            // Each round sees the last one finished: a part of the one before
            // still running would leave a count behind.
            team.launch(done.size(), [&, round](size_t i) {
                EXPECT_EQ(done[i].load(), round - 1);
                done[i]++;
            });
        }
        team.wait();
        for (const std::atomic<int> &d : done)
            EXPECT_EQ(d.load(), 50);
    }
}

TEST(crew, withouthelpersthecallingthreaddoeseverypartatlaunch) {
    crew team;
    const std::thread::id caller = std::this_thread::get_id();
    int done = 0;
    team.launch(4, [&](size_t) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        done++;
    });
    EXPECT_EQ(done, 4);
}

TEST(crew, thedestructorwaitsforthepartslaunched) {
    std::atomic<int> done{0};
    {
        crew team;
        team.start(3);
        team.launch(8, [&](size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            done++;
        });
    }
    EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace quorbel
