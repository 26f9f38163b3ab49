#include "writeback.h"

#include <fcntl.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace quorbel {

namespace {

void send(int fd, uint64_t from, uint64_t to) {
    ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                      SYNC_FILE_RANGE_WRITE);
}

}  // namespace

void writeback::start(int fd) { fd_ = fd; }

void writeback::advance(uint64_t end) {
    // A small file is left whole to the sync at the end, which costs less
    // than a thread.
    constexpr uint64_t threadfrom = 4 << 20;
    if (fd_ < 0 || end < threadfrom)
        return;
    if (!thread_.joinable() && !tried_) {
        tried_ = true;
        // Refused a thread or its memory, the writer sends it itself: a
        // hint never fails the run.
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
    }
    if (!thread_.joinable()) {
        if (end > sent_)
            send(fd_, sent_, end);
        sent_ = std::max(sent_, end);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (end > written_) {
        written_ = end;
        moved_.notify_one();
    }
}

void writeback::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        moved_.notify_one();
        thread_.join();
    }
    fd_ = -1;
}

void writeback::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        moved_.wait(lock, [this] { return stopping_ || written_ > sent_; });
        if (stopping_)
            return;
        const uint64_t from = sent_, to = written_;
        sent_ = to;
        lock.unlock();
        send(fd_, from, to);
        lock.lock();
    }
}

}  // namespace quorbel
