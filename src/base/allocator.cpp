#include "allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace quorbel {

namespace {

constexpr int mmapthreshold = 64 << 20;
constexpr int trimthreshold = 128 << 20;
// A block larger than the allocator's smallest that it consolidates on
// freeing, so that freeing it shrinks its heap's end.
constexpr size_t plug = 256 << 10;

std::mutex windowlock;
int windows = 0;  // releasing objects alive

void openwindow() {
    std::lock_guard<std::mutex> hold(windowlock);
    if (windows++ == 0)
        mallopt(M_TRIM_THRESHOLD, 0);
}

void closewindow() {
    std::lock_guard<std::mutex> hold(windowlock);
    if (--windows == 0)
        mallopt(M_TRIM_THRESHOLD, trimthreshold);
}

// Freed next to the end of the calling thread's heap, a block shrinks it.
void shrinkown() {
    void *volatile block = std::malloc(plug);  // volatile: not elided as unused
    std::free(block);
}

}  // namespace

void setallocator() {
    mallopt(M_MMAP_THRESHOLD, mmapthreshold);
    mallopt(M_TRIM_THRESHOLD, trimthreshold);
}

releasing::releasing() { openwindow(); }

releasing::~releasing() {
    shrinkown();
    malloc_trim(0);
    closewindow();
}

void releaseown() {
    openwindow();
    shrinkown();
    closewindow();
}

}  // namespace quorbel
