// How the C library's allocator keeps what the run frees. Its settings are
// made once for the whole process, before any file is converted, so that
// every file of a run of many is served alike. What it keeps is given back
// to the system between the images and the files, so that the threads of
// one do not leave their memory under those of the next.
#ifndef QUORBEL_ALLOCATOR_H
#define QUORBEL_ALLOCATOR_H

namespace quorbel {

// The codecs allocate and free their working memory for every block;
// served by mmap, each time is a system call and fresh pages, which
// serialises the threads. So blocks of up to 64 MiB come from the heaps,
// which reuse them, and a heap is not shrunk as each block is freed,
// which would take a system call a block.
void setallocator();

// While one is alive, a heap gives back to the system the free memory at
// its end as a block next to it is freed, in whatever thread; at its end,
// the calling thread's heap and every free page inside any heap go back
// too. Frees in other threads meanwhile only give their pages back
// sooner. For the end of a pipeline or of a file.
class releasing {
public:
    releasing();
    releasing(const releasing &) = delete;
    releasing &operator=(const releasing &) = delete;
    ~releasing();
};

// A thread that is done gives back its heap's free end.
void releaseown();

}  // namespace quorbel

#endif
