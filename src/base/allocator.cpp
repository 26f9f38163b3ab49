#include "allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

// Under a sanitizer the heap is the sanitizer's own: glibc's settings and
// trimming would act on heaps it does not use, and trimming them has
// faulted there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORBEL_OWNHEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORBEL_OWNHEAP 0
#endif
#endif
#ifndef QUORBEL_OWNHEAP
#define QUORBEL_OWNHEAP 1
#endif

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
    if (!QUORBEL_OWNHEAP)
        return;
    mallopt(M_MMAP_THRESHOLD, mmapthreshold);
    mallopt(M_TRIM_THRESHOLD, trimthreshold);
}

releasing::releasing() {
    if (QUORBEL_OWNHEAP)
        openwindow();
}

releasing::~releasing() {
    if (!QUORBEL_OWNHEAP)
        return;
    shrinkown();
    malloc_trim(0);
    closewindow();
}

void releaseown() {
    if (!QUORBEL_OWNHEAP)
        return;
    openwindow();
    shrinkown();
    closewindow();
}

}  // namespace quorbel
