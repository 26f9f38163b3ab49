// The bands in flight, and the reader that fills them. The bands move one
// way: the reader fills them in order from the one input handle, any
// worker makes the next filled one, and the writer takes them back in
// order; a band's memory is then the reader's again. At most `inflight`
// bands are between the reader and the writer.
#ifndef QUORBEL_SCHEDULER_H
#define QUORBEL_SCHEDULER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "band.h"
#include "infile.h"
#include "inputrows.h"
#include "plan.h"

namespace quorbel {

class schedule {
public:
    schedule(uint64_t bands, unsigned inflight);

    // The reader's side: the memory for band `number` once the writer is
    // done with the band before it in that memory; null once stopped.
    band *empty(uint64_t number);
    void filled(band *b);

    // A worker's side: the next filled band; null when there is none left
    // or the run stopped.
    band *take();
    void made(band *b);

    // The writer's side: band `number` once made; null once stopped.
    band *collect(uint64_t number);
    void release(band *b);

    // Ends the run for every side: nobody waits any longer.
    void stop();

private:
    enum class stage { empty, filled, taken, made };
    struct slot {
        band b;
        stage at = stage::empty;
    };
    slot &of(uint64_t number) { return slots_[number % slots_.size()]; }

    const uint64_t bands_;
    std::mutex mutex_;
    // One for each side, so that a change wakes only who can act on it:
    // with every worker woken at every change, the lock serialises them.
    std::condition_variable emptied_, filled_, made_;
    std::vector<slot> slots_;
    uint64_t nexttake_ = 0;
    bool stopped_ = false;
};

// Reads band `b.number`'s rows of indices into b.indices, and its status
// into b.status: status_badinput, after a message naming `inname`, when
// the input cannot be read to the band's end or the library reported an
// error while decoding it.
void readband(inputrows &rows, const infile &file, const char *inname, const outputplan &plan,
              band &b);

// The reader's loop: fills every band in turn, until one fails or the run
// stops.
void readbands(inputrows &rows, const infile &file, const char *inname, const outputplan &plan,
               schedule &work);

}  // namespace quorbel

#endif
