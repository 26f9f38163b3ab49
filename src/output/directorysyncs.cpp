/*
 * Flushes files and directories to disk with fsync, and collects directories in a locked set, so
 * that many outputs in one directory cost a single sync when settled.
 */
#include "directorysyncs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "messages.h"
#include "scratchfile.h"

namespace quorbel {

int syncerror(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

int syncdirectoryerror(const std::string &dir) {
    const uniquefd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The return value is computed before fd is destroyed, so closing cannot change the errno
    // reported.
    return fd ? syncerror(fd.get()) : errno;
}

void directorysyncs::owe(const std::string &dir) {
    const std::lock_guard<std::mutex> held(lock_);
    owed_.insert(dir);
}

bool directorysyncs::settle() {
    const std::lock_guard<std::mutex> held(lock_);
    bool ok = true;
    for (const std::string &dir : owed_) {
        const int err = syncdirectoryerror(dir);
        if (err == 0)
            continue;
        std::string named = dir;  // "out/" as the outputs' names hold it, named "out"
        // Stops at one character, so the root "/" keeps its name.
        while (named.size() > 1 && named.back() == '/')
            named.pop_back();
        emitf(msg_directoriessync, named.c_str(), std::strerror(err));
        ok = false;
    }
    // Failed directories are dropped too: a second call neither retries nor reports them.
    owed_.clear();
    return ok;
}

}  // namespace quorbel
