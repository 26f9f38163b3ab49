// Every way a run ends: a closed pipe, a signal of any kind, a signal just
// after the output took its name, memory that runs out, a full standard
// output. Whatever ends it, the status is the run's own, nothing of it is
// left on disk and an existing output is byte for byte as it was, unless
// the run succeeded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "fixture.h"
#include "harness.h"

namespace {

const std::string oldoutput = "the old output, which must stay as it was";

class exits : public harness::scratch {
protected:
    void SetUp() override {
        harness::scratch::SetUp();
        ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
    }

    // TMPDIR for a run, so that what it leaves there is seen.
    harness::runoptions inscratch(harness::runoptions ro = {}) {
        ro.environment.push_back("TMPDIR=" + path("tmp"));
        return ro;
    }

    // The output holds the old bytes, and nothing else is left.
    void expectasitwas() {
        EXPECT_EQ(harness::readfile(out()), oldoutput);
        expectnothingleft();
    }

    // In the directory only the input and the output; TMPDIR is empty but
    // for ThreadSanitizer's own file, which its runtime makes there before
    // the tool starts and leaves when a signal ends the process that soon.
    void expectnothingleft() {
        EXPECT_EQ(harness::listdir(path("")),
                  (std::vector<std::string>{"in.tif", "out.tif", "tmp"}));
        std::vector<std::string> left;
        for (const std::string &name : harness::listdir(path("tmp"))) {
            if (name.rfind("tsan.rodata.", 0) == 0)
                unlink((path("tmp") + "/" + name).c_str());
            else
                left.push_back(name);
        }
        EXPECT_EQ(left, std::vector<std::string>{});
    }
};

// A run that takes a while: every row a strip of Deflate.
fixture::image slow() {
    fixture::image img;
    img.width = 2000;
    img.length = 6000;
    img.rowsperstrip = 16;
    return img;
}
const std::vector<std::string> slowly = {"-q", "-c", "zip:2", "-r", "1"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A pipe whose reading end is already closed: its writing end.
int closedpipe() {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    close(fds[0]);
    return fds[1];
}

TEST_F(exits, aclosedpipeonstandarderrorleavestheruntoitsownoutcome) {
    // An 8-bit colormap makes the tool warn, into the closed pipe.
    fixture::image img;
    img.width = 300;
    img.length = 200;
    img.map = fixture::narrow();
    fixture::image notpalette = img;
    notpalette.photometric = PHOTOMETRIC_MINISBLACK;
    struct c {
        std::string what;
        fixture::image img;
        std::vector<std::string> options;
        int status;
    } const cases[] = {
        {"a warning, then success", img, {"-j", "4"}, 0},
        {"a refused predictor", img, {"-c", "zip:9"}, 254},
        {"an unsuitable input", notpalette, {}, 255},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        harness::writefile(out(), oldoutput);
        harness::runoptions ro = inscratch();
        ro.stderrfd = closedpipe();
        const harness::result r = convertwith(k.img, k.options, ro);
        close(ro.stderrfd);
        EXPECT_EQ(r.status, k.status);
        if (k.status == 0) {
            EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
            expectnothingleft();
        } else {
            expectasitwas();
        }
    }
}

TEST_F(exits, aclosedstandarderrorneverleadsmessagesintoafile) {
    fixture::image img;
    img.map = fixture::narrow();  // a warning to print
    harness::runoptions ro = inscratch();
    ro.prefix = {"/bin/sh", "-c", "exec \"$@\" 2>&-", "sh"};
    for (const char *threads : {"1", "4"}) {
        const harness::result r = convertwith(img, {"-j", threads}, ro);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
        expectnothingleft();
    }
}

TEST_F(exits, aclosedpipeonstandardoutputfailsthewritewith254) {
    fixture::write(in(), fixture::image{});
    harness::runoptions ro = inscratch();
    ro.stdoutfd = closedpipe();
    const harness::result r = harness::run({in(), "-"}, ro);
    close(ro.stdoutfd);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "standard output: Broken pipe\n");
    EXPECT_EQ(harness::listdir(path("tmp")), std::vector<std::string>{});
}

// The signals a sanitizer takes over: it reports the faults itself, which
// deadlocks when the signal lands inside its own runtime (a thread being
// created), and ThreadSanitizer handles all of these at once in whichever
// thread the kernel gives them to, its own included, which does not block
// them while the temporary file is created and armed. A real run has
// neither.
bool sanitizertakes(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGTRAP || sig == SIGABRT ||
           sig == SIGFPE || sig == SIGSYS;
}

TEST_F(exits, everycatchablesignalthatendsarunremovesthetemporaryfile) {
    fixture::write(in(), slow());
    const std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT,  SIGILL,       SIGTRAP, SIGABRT,
                                      SIGBUS,  SIGFPE,    SIGUSR1,  SIGSEGV,      SIGUSR2, SIGALRM,
                                      SIGTERM, SIGSTKFLT, SIGXCPU,  SIGVTALRM,    SIGPROF, SIGIO,
                                      SIGPWR,  SIGSYS,    SIGRTMIN, SIGRTMIN + 7, SIGRTMAX};
    // The file without a name, and the named one where the file system
    // cannot make the first, which the signal must remove.
    for (const std::vector<std::string> &prefix :
         {std::vector<std::string>{}, harness::withouttmpfile()}) {
        SCOPED_TRACE(prefix.empty() ? "O_TMPFILE" : "a named temporary file");
        for (int sig : signals) {
            if (harness::sanitized && sanitizertakes(sig))
                continue;
            SCOPED_TRACE(strsignal(sig));
            harness::writefile(out(), oldoutput);
            harness::runoptions ro = inscratch();
            ro.prefix = prefix;
            ro.signal = sig;
            ro.signalwhen = path(".out.tif.");
            const harness::result r = harness::run(with(slowly, {in(), out()}), ro);
            EXPECT_EQ(r.status, 128 + sig) << r.err;
            expectasitwas();
        }
    }
}

TEST_F(exits, asignalignoredbywhoeverstartedtherunstaysignored) {
    fixture::image img = slow();
    img.length = 2000;
    fixture::write(in(), img);
    harness::runoptions ro = inscratch();
    ro.prefix = {"/bin/sh", "-c", "trap '' USR1; exec \"$@\"", "sh"};
    ro.signal = SIGUSR1;
    ro.signalwhen = path(".out.tif.");
    const harness::result r = harness::run(with(slowly, {in(), out()}), ro);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
    expectnothingleft();
}

// Whether the process `pid` has not ended yet; it is left to be waited for.
bool running(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// The output's inode, or 0 when there is none.
ino_t inodeof(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// This test samples moments of a run and cannot be made deterministic: the
// moments a signal can land on are the kernel scheduler's to choose, and the
// tool has no hook to stop at a chosen step (nor should it, for a test).
// Its assertions hold whatever the timing, so it never fails by chance: a
// signal seen after the rename is held off and the run ends with status 0,
// and at a random moment either outcome is checked for what it must leave.
// Only how many moments it reaches varies from run to run. The first loop
// spins, rather than sleeps, so the signal lands as soon after the rename
// as the test can see it.
TEST_F(exits, asignalneverendsarunwhoseoutputisinplace) {
    fixture::image img;
    img.width = 600;
    img.length = 400;
    fixture::write(in(), img);
    const std::vector<uint8_t> want = fixture::expected(img, fixture::narrow());
    // A signal sent the moment the new output has its name: the run has
    // succeeded, and says so.
    for (int i = 0; i < 20; i++) {
        harness::writefile(out(), oldoutput);
        const ino_t old = inodeof(out());
        harness::runoptions ro = inscratch();
        ro.whilerunning = [&](pid_t pid) {
            while (inodeof(out()) == old && running(pid)) {
            }
            kill(pid, SIGTERM);
        };
        const harness::result r = harness::run({"-q", "-r", "1", in(), out()}, ro);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(harness::readrgb(out()).rgb, want);
        expectnothingleft();
    }
    // At any moment: either the run succeeded with its output complete, or
    // the signal ended it and the old output is as it was.
    const auto start = std::chrono::steady_clock::now();
    harness::run({"-q", "-r", "1", in(), out()});
    const auto took = std::chrono::steady_clock::now() - start;
    std::mt19937 random(18);
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    for (int i = 0; i < 60; i++) {
        harness::writefile(out(), oldoutput);
        harness::runoptions ro = inscratch();
        const auto wait = std::chrono::microseconds(moment(random));
        ro.whilerunning = [&](pid_t pid) {
            std::this_thread::sleep_for(wait);
            kill(pid, SIGTERM);
        };
        const harness::result r = harness::run({"-q", "-r", "1", in(), out()}, ro);
        if (r.status == 0) {
            EXPECT_EQ(harness::readrgb(out()).rgb, want);
            expectnothingleft();
        } else {
            EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
            expectasitwas();
        }
    }
}

TEST_F(exits, memorythatrunsoutendsarunasafailurewithnothingleft) {
    if (harness::sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limits leave";
    fixture::image img;
    img.width = 2000;
    img.length = 2000;
    img.rowsperstrip = 16;
    fixture::write(in(), img);
    const std::vector<uint8_t> want = fixture::expected(img, fixture::narrow());
    int succeeded = 0, failed = 0;
    // From too little for the program to load to enough for the run, every
    // step ends in a status of the tool's own: never an abort.
    for (long long kib = 8000; kib <= 20000; kib += 250) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        harness::writefile(out(), oldoutput);
        harness::runoptions ro = inscratch();
        ro.addressspace = kib * 1024;
        const harness::result r = harness::run({"-q", "-j", "1", "-c", "zip:2", in(), out()}, ro);
        // The program itself did not fit: the loader says so, before any
        // of the tool's code runs.
        if (r.status == 127 &&
            (r.err.find("error while loading shared libraries") != std::string::npos ||
             r.err.find("cannot allocate TLS") != std::string::npos))
            continue;
        EXPECT_TRUE(r.status == 0 || r.status == 254 || r.status == 255) << r.status << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        if (r.status == 0) {
            succeeded++;
            EXPECT_EQ(harness::readrgb(out()).rgb, want);
            expectnothingleft();
        } else {
            failed++;
            expectasitwas();
        }
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0);
}

TEST_F(exits, afullorclosedstandardoutputis254withthesystemsreason) {
    fixture::write(in(), fixture::image{});
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--version"}, {in(), "-"}}) {
        SCOPED_TRACE(args.front());
        harness::runoptions ro = inscratch();
        ro.stdoutfd = full;
        harness::result r = harness::run(args, ro);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.err, "standard output: No space left on device\n");
        ro.stdoutfd = -1;
        ro.prefix = {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"};
        r = harness::run(args, ro);
        EXPECT_EQ(r.status, 254);
        // A conversion finds out before it starts.
        EXPECT_EQ(r.err, args.back() == "-"
                             ? "standard output: Cannot create the output: Bad file descriptor\n"
                             : "standard output: Bad file descriptor\n");
        EXPECT_EQ(harness::listdir(path("tmp")), std::vector<std::string>{});
    }
    close(full);
}

}  // namespace
