// The one file a run may have to take back: the temporary output. A signal
// that ends the run removes it first, so an interrupted run leaves the disk
// as it found it.
#ifndef QUORBEL_CLEANUP_H
#define QUORBEL_CLEANUP_H

namespace quorbel {

// SIGINT, SIGTERM and SIGHUP remove the armed file, then end the process as
// the signal would have. SIGXFSZ is ignored, so that a file-size limit
// fails the write (EFBIG) and the run ends through its own clean-up.
void installsignalhandlers();

// Blocks the three signals until the matching unblock, so that a file is
// never created without being armed, nor removed while still armed.
void blocksignals();
void unblocksignals();

// Arms `path` (copied) for removal on a signal; disarm forgets it. Call
// both with the signals blocked.
void armcleanup(const char *path);
void disarmcleanup();

}  // namespace quorbel

#endif
