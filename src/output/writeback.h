// Sending a file's written bytes on to the disk from a thread of its own,
// behind the writes, so that the sync at the end has little left to wait
// for and the thread that writes does not wait for the disk's queue.
// A hint to the system: what it does or fails to do changes no byte, and
// the sync at the end still makes the file durable.
#ifndef QUORBEL_WRITEBACK_H
#define QUORBEL_WRITEBACK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quorbel {

class writeback {
public:
    writeback() = default;
    writeback(const writeback &) = delete;
    writeback &operator=(const writeback &) = delete;
    ~writeback() { stop(); }

    // Sends what is written into `fd`, which stays open until stop()
    // returns, from a thread started once the file is large enough; where
    // the system refuses one, advance sends it itself.
    void start(int fd);
    // The file is written up to `end`: what lies before it may be sent.
    void advance(uint64_t end);
    // Sends nothing more and ends the thread.
    void stop();

private:
    void run();

    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable moved_;
    uint64_t written_ = 0;  // the end of the writes so far
    uint64_t sent_ = 0;     // what was sent from the start
    bool stopping_ = false;
    bool tried_ = false;  // a thread was asked for
};

}  // namespace quorbel

#endif
