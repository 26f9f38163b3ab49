// What the machine gives this process: the memory its control group
// allows, and the default memory limit (-M) taken from it.
#ifndef QUORBEL_ALLOCATION_H
#define QUORBEL_ALLOCATION_H

#include <cstdint>
#include <string>

#include "settings.h"

namespace quorbel {

constexpr uint64_t nocgrouplimit = UINT64_MAX;

// The lowest memory limit on this process's memory cgroup and on the
// cgroups above it: cgroup v2's memory.max, cgroup v1's
// memory.limit_in_bytes, whichever are set, found through
// /proc/self/cgroup and where the hierarchies are usually mounted, or
// else /proc/self/mountinfo. Every path is read under `root` ("/" for the
// system's own; a made-up tree for tests, which mountinfo describes).
// nocgrouplimit when none is set or none can be read.
uint64_t cgroupmemory(const std::string &root);

// The same, the hierarchies found through mountinfo alone.
uint64_t cgroupmemorythroughmounts(const std::string &root);

// The limit without -M for a cgroup that allows `allowed` bytes: the
// allowance less a quarter of it (at least 32 MiB), for what the run holds
// that the limit does not count (the program, the library, thread stacks,
// the page cache charged to the cgroup), in whole MiB, at least 1 MiB and
// at most the 2048 MiB of a process without such a limit.
uint64_t memorylimitwithin(uint64_t allowed);

// memorylimitwithin(cgroupmemory("/")), read once.
uint64_t defaultmemorylimit();

}  // namespace quorbel

#endif
