// The directories a run of many files owes a sync. Each output's data is
// synced before it takes its name, as in a run of one; the directory that
// holds the names is synced once, after the last of them, rather than
// after each, which halves the syncs a small file waits for. A power cut
// before then may lose names the run had put in place, never leave one
// that holds less than a whole output.
#ifndef QUORBEL_DIRECTORYSYNCS_H
#define QUORBEL_DIRECTORYSYNCS_H

#include <mutex>
#include <set>
#include <string>

namespace quorbel {

// fsync's errno for `fd` (0 on success), through interruptions.
int syncerror(int fd);

// The same for the directory `dir`, opened to be synced.
int syncdirectoryerror(const std::string &dir);

class directorysyncs {
public:
    // The directory `dir` holds a name given since its last sync. Safe
    // from any thread.
    void owe(const std::string &dir);

    // Syncs each directory owed, once. False, with a message naming each
    // whose sync failed: the outputs are in place, but a power cut may
    // lose them.
    bool settle();

private:
    std::mutex lock_;
    std::set<std::string> owed_;
};

}  // namespace quorbel

#endif
