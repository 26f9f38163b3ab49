// The one file a run may have to take back: the temporary output. Every
// signal that would end the process and can be caught removes it first,
// so an interrupted run leaves the disk as it found it. A run of several
// files at once has one such file per thread that converts a file, and a
// signal removes every one in flight.
#ifndef QUORBEL_CLEANUP_H
#define QUORBEL_CLEANUP_H

namespace quorbel {

// Every catchable signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGABRT, SIGSEGV, the
// real-time signals and the rest) removes the armed file, then ends the
// process as the signal would have. A signal ignored by whoever started
// the tool stays ignored. SIGPIPE is ignored, so that a write to a closed
// pipe fails and the run keeps its own outcome; SIGXFSZ too, so that a
// file-size limit fails the write (EFBIG). The handlers themselves are put
// in place as the first file is armed (or as sharesignals starts): until
// then there is nothing to remove, and a signal ends the process as they
// would.
void installsignalhandlers();

// Blocks those signals in the calling thread until the matching unblock,
// so that a file is never created without being armed, nor removed while
// still armed. A run that has put its output in place keeps them blocked
// until it exits: from then on it has succeeded. Nothing is blocked in a
// process that did not install the handlers.
void blocksignals();
void unblocksignals();

// blocksignals for the guard's lifetime, and unblocksignals when the
// outermost guard of the calling thread goes, unless one of them was kept:
// a run whose output is in place keeps them held until it exits (or, in a
// run of several files, until its thread calls unblocksignals).
class heldsignals {
public:
    heldsignals();
    heldsignals(const heldsignals &) = delete;
    heldsignals &operator=(const heldsignals &) = delete;
    ~heldsignals();
    void keep();
};

// For a run of several files at once, before its threads start, and off
// again only where none started. While on, blocksignals and unblocksignals
// no longer change the signal mask (the converting threads keep the
// signals from outside blocked, see holdoutsidesignals): they mark the
// calling thread as creating, removing or putting a file in place, and a
// signal waits for every such thread to be done before it removes the
// armed files; once a signal has come, a thread that would start is held
// until the process ends. What a success leaves
// held (see destination::commit) the converting thread gives up with
// unblocksignals once its file is done.
void sharesignals(bool on);

// Blocks (or unblocks) in the calling thread the signals that come from
// outside, the faults of its own left to it: threads started while they
// are blocked leave them to the thread that waits for them.
void holdoutsidesignals(bool on);

// Arms `path` (copied) for removal on a signal, as the calling thread's
// one file; disarm forgets it. Safe from any thread once sharesignals is
// on, else from the one thread; call them with the signals blocked.
void armcleanup(const char *path);
void disarmcleanup();

// Removes every armed file now, for a process about to end without
// unwinding; safe where a signal handler is.
void removearmed();

}  // namespace quorbel

#endif
