/*
 * Passes bands round a ring of slots shared by one reader, the workers and one writer, under one
 * mutex. A slot goes from empty to filled, taken and made, then back to empty. The lock guards
 * these changes alone: a band is read, made and written outside it, by the side its stage gives it
 * to. The caller ends with stop(), since workers may still be waiting after the last band.
 */
#include "scheduler.h"

#include <new>

#include "maskbits.h"
#include "messages.h"
#include "timeline.h"

namespace quorbel {

// Band n lives in slot n % inflight, so with 4 slots bands 1, 5 and 9 share one; `inflight` must
// not be 0. Zero parts count as one, since take() compares parts_ with a count that is already at
// least 1.
schedule::schedule(uint64_t bands, unsigned inflight, uint32_t parts)
    : bands_(bands), parts_(parts < 1 ? 1 : parts), slots_(inflight) {}

band *schedule::empty(uint64_t number) {
    std::unique_lock<std::mutex> lock(mutex_);
    slot &s = of(number);
    const timed waiting(timeline::wait);
    emptied_.wait(lock, [&] { return stopped_ || s.at == stage::empty; });
    if (stopped_)
        return nullptr;
    // The stage stays empty while the reader fills the band without the lock; filled() is what
    // hands it on.
    s.b.number = number;
    s.b.status = status_ok;
    return &s.b;
}

void schedule::filled(band *b) {
    std::lock_guard<std::mutex> lock(mutex_);
    slot &s = of(b->number);
    s.at = stage::filled;
    s.pending = parts_;
    filled_.notify_one();
}

job schedule::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    const timed waiting(timeline::wait);
    // A band stays filled until its last part is taken.
    filled_.wait(lock, [&] {
        return stopped_ || nexttake_ >= bands_ ||
               (of(nexttake_).at == stage::filled && of(nexttake_).b.number == nexttake_);
    });
    if (stopped_ || nexttake_ >= bands_)
        return {};
    slot &s = of(nexttake_);
    const job j{&s.b, nextpart_++, s.b.status == status_ok};
    // With 3 parts, the first two taken leave the band filled and the third moves on to the next
    // band.
    if (nextpart_ == parts_) {
        s.at = stage::taken;
        nextpart_ = 0;
        nexttake_++;
    }
    // Another part or band may be ready already, or none is left: pass it on.
    if (nexttake_ >= bands_ || of(nexttake_).at == stage::filled)
        filled_.notify_one();
    return j;
}

void schedule::made(const job &j, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first failure stays: a part skipped because the band had failed comes in as status_ok
    // and must not clear it.
    if (j.b->status == status_ok)
        j.b->status = status;
    slot &s = of(j.b->number);
    if (--s.pending > 0)
        return;
    s.at = stage::made;
    made_.notify_one();
}

band *schedule::collect(uint64_t number) {
    std::unique_lock<std::mutex> lock(mutex_);
    slot &s = of(number);
    const timed waiting(timeline::wait);
    made_.wait(lock, [&] { return stopped_ || (s.at == stage::made && s.b.number == number); });
    return stopped_ ? nullptr : &s.b;
}

void schedule::release(band *b) {
    std::lock_guard<std::mutex> lock(mutex_);
    of(b->number).at = stage::empty;
    emptied_.notify_one();
}

void schedule::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    emptied_.notify_all();
    filled_.notify_all();
    made_.notify_all();
}

void readband(inputrows &rows, const infile &file, const char *inname, const outputplan &plan,
              band &b) {
    const timed reading(timeline::read);
    const uint32_t first = plan.firstrow(b.number);
    const uint32_t count = plan.rowsof(b.number);
    try {
        b.indices.resize(size_t{count} * plan.input.indexrowbytes);
        // Sized before a worker has the band: parts fill separate elements at the same time, and a
        // resize then could move them.
        if (plan.tiled)
            b.blocks.resize(static_cast<size_t>(plan.blocksof(b.number)));
        if (rows.maskfile() >= 0)
            b.mask.resize(size_t{count} * plan.maskrowbytes);
    } catch (const std::bad_alloc &) {
        b.status = failwith(status_badinput, inname, msg_memory);
        return;
    }
    if (!rows.read(first, count, b.indices.data()) || file.decodefailed())
        b.status = failwith(status_badinput, inname, msg_unreadable);
    else if (rows.maskfile() >= 0 &&
             !readmaskrows(rows.maskfile(), plan, first, count, b.mask.data()))
        b.status = failwith(status_badinput, inname, msg_unreadable);
}

void readbands(inputrows &rows, const infile &file, const char *inname, const outputplan &plan,
               schedule &work) {
    for (uint64_t number = 0; number < plan.bands; number++) {
        band *b = work.empty(number);
        if (!b)
            return;
        readband(rows, file, inname, plan, *b);
        // Read before filled(), after which other threads may change or recycle the band. A failed
        // band is handed on too, so that its status reaches the writer.
        const bool ok = b->status == status_ok;
        work.filled(b);
        if (!ok)
            return;
    }
}

}  // namespace quorbel
