// The bands in flight, and the reader that fills them. The bands move one
// way: the reader fills them in order from the one input handle, workers
// make the next filled one, and the writer takes them back in order; a
// band's memory is then the reader's again. At most `inflight` bands are
// between the reader and the writer. A band is made in `parts` parts (a
// row of tiles, tile by tile), each taken by any worker, so that no core
// waits on another's long band at the end of an image; it is made once
// every part is.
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

// A worker's share of a band: part `part` of `b`; `b` null when there is
// none. `ok`: the band has not failed so far, as the schedule saw it.
struct job {
    band *b = nullptr;
    uint32_t part = 0;
    bool ok = true;
};

class schedule {
public:
    schedule(uint64_t bands, unsigned inflight, uint32_t parts = 1);

    // The reader's side: the memory for band `number` once the writer is
    // done with the band before it in that memory; null once stopped.
    band *empty(uint64_t number);
    void filled(band *b);

    // A worker's side: the next part of a filled band; none when there is
    // none left or the run stopped. `status` is the part's: the band's is
    // its first failure.
    job take();
    void made(const job &j, int status);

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
        uint32_t pending = 0;  // its parts not made yet
    };
    slot &of(uint64_t number) { return slots_[number % slots_.size()]; }

    const uint64_t bands_;
    const uint32_t parts_;
    std::mutex mutex_;
    // One for each side, so that a change wakes only who can act on it:
    // with every worker woken at every change, the lock serialises them.
    std::condition_variable emptied_, filled_, made_;
    std::vector<slot> slots_;
    uint64_t nexttake_ = 0;
    uint32_t nextpart_ = 0;  // of band nexttake_
    bool stopped_ = false;
};

// Reads band `b.number`'s rows of indices into b.indices, makes room for
// the tiles of tiled output in b.blocks, so that they can be made apart,
// and its status into b.status: status_badinput, after a message naming `inname`, when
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
