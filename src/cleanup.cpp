/*
 * Deletes the armed path when an ending signal arrives, then lets that signal end the process.
 * armcleanup and disarmcleanup set the state onsignal reads, and endingset supplies both the
 * handler's mask and the blocking calls.
 */
#include "cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace quorbel {

namespace {

// Read by the handler, so written only with the signals blocked.
char armed[4096];
volatile sig_atomic_t isarmed = 0;

constexpr int endingsignals[] = {SIGINT, SIGTERM, SIGHUP};

void onsignal(int sig) {
    if (isarmed)
        unlink(armed);
    signal(sig, SIG_DFL);
    // The signal is masked while its handler runs, so this one stays pending and takes its default
    // action on return.
    raise(sig);
}

sigset_t endingset() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : endingsignals)
        sigaddset(&set, sig);
    return set;
}

}  // namespace

void installsignalhandlers() {
    struct sigaction sa {};
    sa.sa_handler = onsignal;
    // Masks all three, so a second ending signal cannot interrupt the removal.
    sa.sa_mask = endingset();
    for (int sig : endingsignals) {
        struct sigaction old {};
        // A signal ignored by whoever started the tool stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

void blocksignals() {
    const sigset_t set = endingset();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblocksignals() {
    const sigset_t set = endingset();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void armcleanup(const char *path) {
    const size_t n = std::strlen(path);
    isarmed = 0;
    // A path of 4095 bytes just fits with its terminator; a longer one stays unarmed rather than
    // being cut to another name.
    if (n < sizeof armed) {
        std::memcpy(armed, path, n + 1);
        isarmed = 1;
    }
}

void disarmcleanup() { isarmed = 0; }

}  // namespace quorbel
