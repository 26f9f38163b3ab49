#include "processmemory.h"

#include <link.h>
#include <unistd.h>

#include "sizes.h"

namespace quorbel {

namespace {

// The main thread's stack, the C library's and the runtime's own state,
// the program's static data in use.
constexpr uint64_t ownstate = mib;
// Adds the bytes of the object's segments that come from its file.
int addloaded(struct dl_phdr_info *info, size_t, void *data) {
    uint64_t &bytes = *static_cast<uint64_t *>(data);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        // From the page the segment starts in to the page its file part ends in.
        const uint64_t start = segment.p_vaddr / page * page;
        const uint64_t end = ceildiv(segment.p_vaddr + segment.p_filesz, page) * page;
        bytes = add(bytes, end - start);
    }
    return 0;
}

uint64_t loadedbytes() {
    uint64_t bytes = 0;
    dl_iterate_phdr(addloaded, &bytes);
    return bytes;
}

}  // namespace

uint64_t processbytes() {
    static const uint64_t bytes = add(loadedbytes(), ownstate);
    return bytes;
}

}  // namespace quorbel
