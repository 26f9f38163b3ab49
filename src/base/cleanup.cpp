#include "cleanup.h"

#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>

namespace quorbel {

namespace {

// One armed file per thread that converts a file: the handler, in
// whatever thread the signal lands, removes them all. A slot is made the
// first time a thread arms, so there are only as many as threads that
// armed, and is never freed: a handler may be walking the list. A slot's
// name is written only while its `isarmed` is off, and a slot is put on
// the list only once its `next` is set.
struct slot {
    char name[PATH_MAX] = {};  // zero: the table is constant-initialized, its pages untouched
    std::atomic<bool> taken{false};
    std::atomic<bool> isarmed{false};
    slot *next = nullptr;
};
std::atomic<slot *> slots{nullptr};   // every slot made, the newest first
thread_local slot *myslot = nullptr;  // the calling thread's, once it arms

// Several files at once (sharesignals): the threads between blocksignals
// and unblocksignals, which a signal waits for, and whether one has come.
std::atomic<bool> shared{false};
std::atomic<int> holding{0};
std::atomic<bool> dying{false};
thread_local bool holds = false;

// The signals handled, empty until the process asks for the handlers;
// blocked and unblocked as one set from then on, the handlers in place or
// not yet.
sigset_t ending;
struct sigaction previous[_NSIG];
std::atomic<bool> wanted{false};     // installsignalhandlers was called
std::atomic<bool> installed{false};  // the handlers are on the signals

// The signals whose default action ends the process, besides the
// real-time ones; SIGKILL and SIGSTOP cannot be caught, SIGPIPE and
// SIGXFSZ are ignored.
constexpr int endingsignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                 SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                 SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// A fault the processor raised comes back when the handler returns,
// since the instruction runs again.
bool refaults(int sig, const siginfo_t *info) {
    return info && info->si_code > 0 &&
           (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
}

// A signal in a run of several files waits for every other thread that is
// creating, removing or putting in place a file, so that none is left
// half done; those that come later never start (see blocksignals). A
// fault waits a second at most: the faulting thread may hold a lock that
// another needs to finish, and the process must end either way.
void waitforholders(bool fault) {
    dying.store(true);
    const int mine = holds ? 1 : 0;
    const struct timespec pause { 0, 1000000 };
    for (int waited = 0; holding.load() > mine && (!fault || waited < 1000); waited++)
        nanosleep(&pause, nullptr);
}

void onsignal(int sig, siginfo_t *info, void *) {
    const int saved = errno;
    if (shared.load())
        waitforholders(refaults(sig, info));
    removearmed();
    // Whatever handled the signal before (the system's default, or a
    // sanitizer's report) now ends the process.
    sigaction(sig, &previous[sig], nullptr);
    if (!refaults(sig, info))
        raise(sig);
    errno = saved;
}

// Puts the handler on `sig`, keeping what was there; a signal ignored by
// whoever started the tool gets that back, and is not handled.
void install(int sig, const struct sigaction &sa) {
    if (sigaction(sig, &sa, &previous[sig]) == 0 && previous[sig].sa_handler == SIG_IGN)
        sigaction(sig, &previous[sig], nullptr);
}

// Puts the handlers in place, once, before the first file is armed: only
// an armed file needs them, and until then a signal does what it would
// have done with them, end the process. One call a signal, each a system
// call: most runs arm nothing and make none. The handler holds off every
// signal it may handle while it runs, those ignored from outside among
// them, which changes nothing for a signal that is ignored anyway.
void installhandlers() {
    if (!wanted.load() || installed.load())
        return;
    struct sigaction sa {};
    sa.sa_sigaction = onsignal;
    sa.sa_flags = SA_SIGINFO;
    sa.sa_mask = ending;
    for (int sig : endingsignals)
        install(sig, sa);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        install(sig, sa);
    installed.store(true);
}

}  // namespace

void installsignalhandlers() {
    sigemptyset(&ending);
    for (int sig : endingsignals)
        sigaddset(&ending, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        sigaddset(&ending, sig);
    wanted.store(true);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void blocksignals() {
    if (!shared.load()) {
        pthread_sigmask(SIG_BLOCK, &ending, nullptr);
        return;
    }
    if (holds)
        return;
    holds = true;
    holding++;
    if (!dying.load())
        return;
    // The process is ending: this thread waits for the end with nothing
    // held, rather than start what the handler could not take back.
    holds = false;
    holding--;
    for (;;)
        pause();
}

void unblocksignals() {
    if (!shared.load()) {
        pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
        return;
    }
    if (holds) {
        holds = false;
        holding--;
    }
}

namespace {

thread_local int guards = 0;  // heldsignals alive in the calling thread
thread_local bool guardkept = false;

}  // namespace

heldsignals::heldsignals() {
    if (guards++ == 0)
        blocksignals();
}

heldsignals::~heldsignals() {
    if (--guards > 0)
        return;
    if (!guardkept)
        unblocksignals();
    guardkept = false;
}

void heldsignals::keep() { guardkept = true; }

void sharesignals(bool on) {
    // Before the threads start: they arm from many at once.
    if (on)
        installhandlers();
    shared.store(on);
}

void holdoutsidesignals(bool on) {
    sigset_t outside = ending;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&outside, sig);
    pthread_sigmask(on ? SIG_BLOCK : SIG_UNBLOCK, &outside, nullptr);
}

namespace {

// The calling thread's slot, taken the first time it arms: one another
// thread left, else a new one; null when there is no memory for one.
slot *takeslot() {
    if (myslot)
        return myslot;
    for (slot *s = slots.load(); s; s = s->next) {
        bool expected = false;
        if (s->taken.compare_exchange_strong(expected, true))
            return myslot = s;
    }
    slot *made = new (std::nothrow) slot;
    if (!made)
        return nullptr;
    made->taken.store(true);
    made->next = slots.load();
    while (!slots.compare_exchange_weak(made->next, made)) {
    }
    return myslot = made;
}

// A thread that ends leaves its slot to others.
struct slotkeeper {
    ~slotkeeper() {
        if (!myslot)
            return;
        myslot->isarmed.store(false);
        myslot->taken.store(false);
        myslot = nullptr;
    }
};
thread_local slotkeeper keeper;

}  // namespace

void armcleanup(const char *path) {
    installhandlers();
    slot *s = takeslot();
    if (!s)
        return;
    (void)&keeper;  // made in the threads that arm, so that they leave it
    s->isarmed.store(false);
    const size_t n = std::strlen(path);
    if (n < sizeof s->name) {
        std::memcpy(s->name, path, n + 1);
        s->isarmed.store(true);
    }
}

void disarmcleanup() {
    if (myslot)
        myslot->isarmed.store(false);
}

void removearmed() {
    for (slot *s = slots.load(); s; s = s->next)
        if (s->isarmed.exchange(false))
            unlink(s->name);
}

}  // namespace quorbel
