// What the process takes whatever it converts, which a run's memory counts
// beside what its images take: its code and libraries, its own stack and
// the C library's state; and what each thread the run starts adds.
#ifndef QUORBEL_PROCESSMEMORY_H
#define QUORBEL_PROCESSMEMORY_H

#include <cstdint>

namespace quorbel {

// The program and every library loaded, as far as they come from their
// files (the most of them that can be resident), with the main thread's
// stack and the C library's own state; worked out once.
uint64_t processbytes();

// What a thread the run starts adds beside the buffers the plan counts:
// the stack its codecs use, its heap's header, the allocator's cache of
// small blocks for the thread, and its heap's partly used pages, which
// cannot be given back.
constexpr uint64_t threadbytes = 512 * 1024;

}  // namespace quorbel

#endif
