// The one file a run may have to take back: the temporary output. Every
// signal that would end the process and can be caught removes it first,
// so an interrupted run leaves the disk as it found it.
#ifndef QUORBEL_CLEANUP_H
#define QUORBEL_CLEANUP_H

namespace quorbel {

// Every catchable signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGABRT, SIGSEGV, the
// real-time signals and the rest) removes the armed file, then ends the
// process as the signal would have. A signal ignored by whoever started
// the tool stays ignored. SIGPIPE is ignored, so that a write to a closed
// pipe fails and the run keeps its own outcome; SIGXFSZ too, so that a
// file-size limit fails the write (EFBIG).
void installsignalhandlers();

// Blocks those signals in the calling thread until the matching unblock,
// so that a file is never created without being armed, nor removed while
// still armed. A run that has put its output in place keeps them blocked
// until it exits: from then on it has succeeded. Nothing is blocked in a
// process that did not install the handlers.
void blocksignals();
void unblocksignals();

// Arms `path` (copied) for removal on a signal; disarm forgets it. Safe
// from any thread; call them with the signals blocked.
void armcleanup(const char *path);
void disarmcleanup();

// Removes the armed file now, for a process about to end without
// unwinding; safe where a signal handler is.
void removearmed();

}  // namespace quorbel

#endif
