#include "cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorbel {

namespace {

// Read by the handler in whatever thread the signal lands: the name is
// written only while `isarmed` is off.
char armed[PATH_MAX];
std::atomic<bool> isarmed{false};

sigset_t ending;  // the signals handled, empty until they are installed
struct sigaction previous[_NSIG];

// The signals whose default action ends the process, besides the
// real-time ones; SIGKILL and SIGSTOP cannot be caught, SIGPIPE and
// SIGXFSZ are ignored.
constexpr int endingsignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,
                                 SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGALRM,
                                 SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
                                 SIGPWR,  SIGSYS};

// A fault the processor raised comes back when the handler returns,
// since the instruction runs again.
bool refaults(int sig, const siginfo_t *info) {
    return info && info->si_code > 0 &&
           (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
}

void onsignal(int sig, siginfo_t *info, void *) {
    const int saved = errno;
    removearmed();
    // Whatever handled the signal before (the system's default, or a
    // sanitizer's report) now ends the process.
    sigaction(sig, &previous[sig], nullptr);
    if (!refaults(sig, info))
        raise(sig);
    errno = saved;
}

void install(int sig, struct sigaction &sa) {
    if (sigaction(sig, nullptr, &previous[sig]) != 0 || previous[sig].sa_handler == SIG_IGN)
        return;
    sigaddset(&ending, sig);
    sigaddset(&sa.sa_mask, sig);
}

}  // namespace

void installsignalhandlers() {
    struct sigaction sa {};
    sa.sa_sigaction = onsignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigemptyset(&ending);
    for (int sig : endingsignals)
        install(sig, sa);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        install(sig, sa);
    // Every handled signal is held off while the handler runs.
    for (int sig = 1; sig < _NSIG; sig++)
        if (sigismember(&ending, sig) == 1)
            sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void blocksignals() { pthread_sigmask(SIG_BLOCK, &ending, nullptr); }

void unblocksignals() { pthread_sigmask(SIG_UNBLOCK, &ending, nullptr); }

void armcleanup(const char *path) {
    isarmed.store(false);
    const size_t n = std::strlen(path);
    if (n < sizeof armed) {
        std::memcpy(armed, path, n + 1);
        isarmed.store(true);
    }
}

void disarmcleanup() { isarmed.store(false); }

void removearmed() {
    if (isarmed.exchange(false))
        unlink(armed);
}

}  // namespace quorbel
