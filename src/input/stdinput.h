// Standard input held whole for random access: a TIFF is read with seeks,
// and a pipe has none. The bytes stay in memory up to a limit and beyond it
// in an unnamed temporary file, which goes with its last descriptor.
#ifndef QUORBEL_STDINPUT_H
#define QUORBEL_STDINPUT_H

#include <cstdint>

namespace quorbel {

// Reads standard input to its end. The bytes go into an anonymous memory
// file while they stay within `memorylimit`; past it, they all move on into
// an unnamed temporary file in $TMPDIR, or /tmp when it is unset or empty.
// Returns a readable, seekable descriptor (close-on-exec, owned by the
// caller) positioned at 0 and holding every byte; or -1, after a message
// that names "standard input". Nothing is ever left on disk.
// `held`, when given, receives the bytes kept in memory: all of them, or 0.
int spoolstandardinput(uint64_t memorylimit, uint64_t *held = nullptr);

// The same for the stream `fd` (a pipe given by name, as `<(...)` or
// /dev/stdin give), which messages call `name`.
int spoolinput(int fd, const char *name, uint64_t memorylimit, uint64_t *held = nullptr);

// What of a run's memory limit the input may take in memory: half, so
// that the conversion keeps the other half, and an input too large for
// it goes to the temporary file rather than crowding the run out.
inline uint64_t inputshare(uint64_t memorylimit) { return memorylimit / 2; }

// The limit a run must be given that needs `needed` bytes while `spilled`
// bytes of its input went to the temporary file: where that limit's share
// would take them, they are held in memory and needed too.
inline uint64_t neededlimit(uint64_t needed, uint64_t spilled) {
    return spilled != 0 && spilled <= inputshare(needed) ? needed + spilled : needed;
}

}  // namespace quorbel

#endif
