// What outlives the process: the output's data is synced before it takes
// its name and its directory after, on every route out, as strace shows;
// --no-sync syncs nothing; a SIGKILL at any moment leaves nothing of the
// run behind; and starting a run touches no more memory than it needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "harness.h"

namespace {

const std::string oldoutput = "the old output, which must stay as it was";

// One system call of a trace: its thread, its name and its arguments as
// strace prints them (descriptors with their paths, -y).
struct call {
    std::string thread, name, args;
    std::vector<std::string> strings;  // the quoted arguments
};

std::vector<std::string> quotedin(const std::string &args) {
    std::vector<std::string> found;
    for (size_t at = args.find('"'); at != std::string::npos; at = args.find('"', at + 1)) {
        const size_t end = args.find('"', at + 1);
        if (end == std::string::npos)
            break;
        found.push_back(args.substr(at + 1, end - at - 1));
        at = end;
    }
    return found;
}

std::vector<call> parsetrace(const std::string &text) {
    std::vector<call> calls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "PID  name(args) = result", the thread's number padded.
        const size_t space = line.find(' ');
        const size_t start = line.find_first_not_of(' ', space);
        if (space == std::string::npos || start == std::string::npos)
            continue;
        const std::string rest = line.substr(start);
        const size_t paren = rest.find('(');
        if (rest.rfind("<...", 0) == 0 || paren == std::string::npos)
            continue;  // the end of a call whose start was read
        call c{line.substr(0, space), rest.substr(0, paren), rest.substr(paren + 1), {}};
        c.strings = quotedin(c.args);
        calls.push_back(c);
    }
    return calls;
}

bool issync(const call &c) { return c.name == "fsync" || c.name == "fdatasync"; }

// Whether a sync of the descriptor `fd`, or of a descriptor open on
// `path`, comes before call `before` in its thread.
bool syncedbefore(const std::vector<call> &calls, size_t before, const std::string &fd,
                  const std::string &path) {
    for (size_t i = 0; i < before; i++) {
        const call &c = calls[i];
        if (c.thread != calls[before].thread || !issync(c))
            continue;
        if ((!fd.empty() && c.args.rfind(fd + "<", 0) == 0) ||
            (!path.empty() && c.args.find("<" + path + ">") != std::string::npos))
            return true;
    }
    return false;
}

// Whether the file that call `i` names (a link of a descriptor, or a
// rename of a temporary name) was synced before it.
bool filesynced(const std::vector<call> &calls, size_t i) {
    const call &c = calls[i];
    const std::string &from = c.strings.at(0);
    const std::string proc = "/proc/self/fd/";
    if (from.rfind(proc, 0) == 0)
        return syncedbefore(calls, i, from.substr(proc.size()), "");
    // A temporary name: written under it, or linked to it.
    for (size_t j = i; j-- > 0;)
        if (calls[j].thread == c.thread && calls[j].name == "linkat" &&
            calls[j].strings.size() == 2 && calls[j].strings[1] == from)
            return filesynced(calls, j);
    return syncedbefore(calls, i, "", from);
}

// A sync of `dir` after the call `after`: from the same thread, or with
// `anythread`, from any (a run of many files syncs each directory once,
// after its last file).
bool directorysyncedafter(const std::vector<call> &calls, size_t after, const std::string &dir,
                          bool anythread = false) {
    for (size_t i = after + 1; i < calls.size(); i++)
        if ((anythread || calls[i].thread == calls[after].thread) && issync(calls[i]) &&
            calls[i].args.find("<" + dir + ">") != std::string::npos)
            return true;
    return false;
}

size_t directorysyncs(const std::vector<call> &calls, const std::string &dir) {
    size_t count = 0;
    for (const call &c : calls)
        count += issync(c) && c.args.find("<" + dir + ">") != std::string::npos;
    return count;
}

// The call that gives `target` its file: a link to it or a rename to it.
long naming(const std::vector<call> &calls, const std::string &target) {
    for (size_t i = 0; i < calls.size(); i++) {
        const call &c = calls[i];
        const bool names = c.name == "linkat" || c.name.rfind("rename", 0) == 0;
        if (names && c.strings.size() == 2 && c.strings[1] == target)
            return static_cast<long>(i);
    }
    return -1;
}

std::string realdir(const std::string &dir) {
    char resolved[PATH_MAX];
    return realpath(dir.c_str(), resolved) ? resolved : dir;
}

class durable : public harness::scratch {
protected:
    void SetUp() override {
        harness::scratch::SetUp();
        for (const char *dir : {"out", "tmp"})
            ASSERT_EQ(mkdir(path(dir).c_str(), 0700), 0);
        img_.width = 300;
        img_.length = 200;
        fixture::write(in(), img_);
        for (const char *name : {"a.tif", "b.tif", "c.tif"})
            fixture::write(path(name), img_);
    }

    // The run under strace, with the calls that sync and name files.
    std::vector<call> traced(const std::vector<std::string> &args,
                             std::vector<std::string> prefix = {}) {
        const std::string trace = path("trace");
        std::vector<std::string> words = {
            "/usr/bin/strace",
            "-f",
            "-qq",
            "-y",
            "-s",
            "4096",
            "-o",
            trace,
            "-e",
            "trace=fsync,fdatasync,linkat,link,rename,renameat,renameat2,sync_file_range",
            "--"};
        words.insert(words.end(), prefix.begin(), prefix.end());
        harness::runoptions ro;
        ro.prefix = words;
        ro.environment.push_back("TMPDIR=" + path("tmp"));
        // LeakSanitizer cannot run under ptrace.
        ro.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
        const harness::result r = harness::run(args, ro);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string text = harness::readfile(trace);
        lasttrace_ = text;
        std::vector<call> calls = parsetrace(text);
        unlink(trace.c_str());
        EXPECT_FALSE(calls.empty()) << "strace traced nothing: " << text << r.err;
        return calls;
    }

    fixture::image img_;
    std::string lasttrace_;  // the last run's, shown when a check fails
};

// The data before the name, and the name's directory after it; a run of
// many files syncs the directory once, after the last name.
TEST_F(durable, everyoutputissyncedbeforeittakesitsnameanditsdirectoryafter) {
    if (system("/usr/bin/strace -V >/dev/null 2>&1") != 0)
        FAIL() << "strace did not run: scripts/install-deps test installs it";
    const std::string outdir = realdir(path("out"));
    struct c {
        std::string what;
        std::vector<std::string> options;
        std::vector<std::string> outputs;  // in out/
        std::vector<std::string> existing;
        bool withouttmpfile;
    } const cases[] = {
        {"a new file", {}, {"a.tif"}, {}, false},
        {"a replace", {}, {"a.tif"}, {"a.tif"}, false},
        {"--cog", {"--cog"}, {"a.tif"}, {"a.tif"}, false},
        {"-a", {"-a", "-c", "lzw"}, {"a.tif"}, {}, false},
        {"-d", {"-j", "3", "-d"}, {"a.tif", "b.tif", "c.tif"}, {"b.tif"}, false},
        {"a new file without O_TMPFILE", {}, {"a.tif"}, {}, true},
        {"a replace without O_TMPFILE", {}, {"a.tif"}, {"a.tif"}, true},
        {"-d without O_TMPFILE", {"-d"}, {"a.tif", "b.tif"}, {"a.tif"}, true},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        for (const std::string &name : harness::listdir(path("out")))
            unlink(path("out/" + name).c_str());
        for (const std::string &name : k.existing)
            harness::writefile(path("out/" + name), oldoutput);
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        const bool batch = !k.options.empty() && k.options.back() == "-d";
        if (batch)
            args.push_back(path("out"));
        for (const std::string &name : k.outputs)
            args.push_back(path(name));
        if (!batch)
            args.push_back(path("out/" + k.outputs[0]));
        const std::vector<call> calls =
            traced(args, k.withouttmpfile ? harness::withouttmpfile() : std::vector<std::string>{});
        for (const std::string &name : k.outputs) {
            SCOPED_TRACE(name);
            const long at = naming(calls, path("out/" + name));
            ASSERT_GE(at, 0) << "no link or rename gives it its name:\n" << lasttrace_;
            EXPECT_TRUE(filesynced(calls, static_cast<size_t>(at)));
            EXPECT_TRUE(directorysyncedafter(calls, static_cast<size_t>(at), outdir, batch));
            EXPECT_NE(harness::readfile(path("out/" + name)), oldoutput);
        }
        if (batch) {
            EXPECT_EQ(directorysyncs(calls, outdir), 1u) << lasttrace_;
        }
        EXPECT_EQ(harness::listdir(path("out")), k.outputs);
    }
}

// A large synced output is sent on to the disk as it is written, from a
// thread other than the one that syncs it, and all of that ends before
// the sync: nothing is sent on a descriptor the run has let go.
TEST_F(durable, alargeoutputissentonasitiswrittenandallofitbeforethesync) {
    fixture::image big;
    big.width = 1400;  // 4.4 MiB in RGB
    big.length = 1100;
    fixture::write(path("big.tif"), big);
    // Sending is a hint from a thread of its own, which a loaded machine
    // may run too late to send anything: what is sent is checked on every
    // run, and that something is, over a few.
    long sent = 0;
    for (int run = 0; run < 5 && sent == 0; run++) {
        const std::vector<call> calls =
            traced({"-q", "-c", "none", path("big.tif"), path("out/big.tif")});
        const long named = naming(calls, path("out/big.tif"));
        ASSERT_GE(named, 0) << lasttrace_;
        long synced = -1, elsewhere = 0, after = 0;
        for (long i = 0; i < named; i++)
            if (issync(calls[i]))
                synced = i;  // the last before the name: the file's
        ASSERT_GE(synced, 0) << lasttrace_;
        for (long i = 0; i < static_cast<long>(calls.size()); i++) {
            if (calls[i].name != "sync_file_range")
                continue;
            sent++;
            elsewhere += calls[i].thread != calls[synced].thread;
            after += i > synced;
        }
        EXPECT_EQ(elsewhere, sent) << lasttrace_;
        EXPECT_EQ(after, 0) << lasttrace_;
        unlink(path("out/big.tif").c_str());
    }
    EXPECT_GT(sent, 0) << lasttrace_;
}

TEST_F(durable, acopyoveranexistingfileissyncedbeforetherunsucceeds) {
    // A path with no room for a temporary name beside it: the output is
    // copied over the existing file, in place.
    const std::string target = harness::deepestname(dir());
    harness::writefile(target, oldoutput);
    const std::vector<call> calls = traced({"-q", in(), target});
    const std::string copied = "<" + realdir(target.substr(0, target.size() - 2)) + "/x>";
    bool synced = false;
    for (const call &c : calls) {
        EXPECT_FALSE(c.name == "linkat" || c.name.rfind("rename", 0) == 0) << c.args;
        synced = synced || (issync(c) && c.args.find(copied) != std::string::npos);
    }
    EXPECT_TRUE(synced);
    EXPECT_NE(harness::readfile(target), oldoutput);
}

TEST_F(durable, nosyncsyncsnothingandstillputstheoutputinplace) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        harness::writefile(path("out/a.tif"), oldoutput);
        const std::vector<call> calls =
            batch ? traced({"-q", "--no-sync", "-d", path("out"), path("a.tif"), path("b.tif")})
                  : traced({"-q", "--no-sync", "--cog", path("a.tif"), path("out/a.tif")});
        // Nor is any of it sent to the disk ahead of the system's own time.
        for (const call &c : calls)
            EXPECT_TRUE(!issync(c) && c.name != "sync_file_range") << c.name << "(" << c.args;
        EXPECT_GE(naming(calls, path("out/a.tif")), 0) << lasttrace_;
        EXPECT_NE(harness::readfile(path("out/a.tif")), oldoutput);
    }
}

// A run under strace whose `when`th fsync fails with EIO; with `only`,
// counting the calls on that path alone.
harness::runoptions failingfsync(const std::string &when, const std::string &only = "") {
    harness::runoptions ro;
    ro.prefix = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
    if (!only.empty())
        ro.prefix.insert(ro.prefix.end(), {"-P", only});
    ro.prefix.insert(ro.prefix.end(), {"-e", "inject=fsync:error=EIO:when=" + when, "--"});
    ro.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    return ro;
}

// A sync that fails never ends in status 0: the data's sync, before the
// name, leaves the old file as it was and nothing beside it; the
// directory's, after, says the output is in place but may be lost.
TEST_F(durable, afailedsyncfailstherun) {
    if (system("/usr/bin/strace -V >/dev/null 2>&1") != 0)
        FAIL() << "strace did not run: scripts/install-deps test installs it";
    const std::string target = path("out/a.tif");
    struct c {
        const char *when;  // which fsync fails
        const char *says;
        bool inplace;
    } const cases[] = {
        {"1",
         ": Cannot sync the output to disk, so it was not put in place: "
         "Input/output error\n",
         false},
        {"2",
         ": In place, but its directory could not be synced, so a power cut may lose it: "
         "Input/output error\n",
         true},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.when);
        harness::writefile(target, oldoutput);
        const harness::result r = harness::run({in(), target}, failingfsync(k.when));
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.err, target + k.says);
        EXPECT_EQ(harness::readfile(target) == oldoutput, !k.inplace);
        EXPECT_EQ(harness::listdir(path("out")), std::vector<std::string>{"a.tif"});
    }
}

// A run of many files syncs their directory once, after the last: a
// failure there fails the run, the outputs in place, the directory named.
TEST_F(durable, afailedsyncofabatchsdirectoryfailstherun) {
    if (system("/usr/bin/strace -V >/dev/null 2>&1") != 0)
        FAIL() << "strace did not run: scripts/install-deps test installs it";
    // Only the calls on the directory itself are traced, so only its sync fails.
    const harness::result r = harness::run({"-q", "-d", path("out"), path("a.tif"), path("b.tif")},
                                           failingfsync("1", realdir(path("out"))));
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, path("out") +
                         ": The outputs are in place, but this directory could not be synced, "
                         "so a power cut may lose them: Input/output error\n");
    EXPECT_EQ(harness::listdir(path("out")), (std::vector<std::string>{"a.tif", "b.tif"}));
}

// A replace links the complete output under ".NAME.quorbel-XXXXXX" and
// renames that over NAME in the next system call; a SIGKILL between the
// two leaves that name, holding the complete output, and nothing else can.
bool linkedforreplace(const std::string &name, const std::map<std::string, std::string> &complete,
                      const std::string &bytes) {
    const std::string suffix = ".quorbel-";
    if (name.size() < 1 + suffix.size() + 6 || name[0] != '.')
        return false;
    const std::string base = name.substr(1, name.size() - 1 - suffix.size() - 6);
    if (name.compare(1 + base.size(), suffix.size(), suffix) != 0)
        return false;
    const auto found = complete.find(base);
    return found != complete.end() && found->second == bytes;
}

// A SIGKILL cannot be caught: what the run leaves then is what the disk
// holds. At moments spread over whole runs, the directories hold the
// inputs and, for each output, the old file or the complete new one,
// never a temporary file but in a replace's one-call window (above).
// Like every test that samples moments of a run, which moments it
// reaches varies; what it asserts holds at any of them.
TEST_F(durable, asigkillatanymomentleavesnothingoftherunbehind) {
    fixture::image img;
    img.width = 1500;
    img.length = 1500;
    img.rowsperstrip = 16;
    for (const char *name : {"a.tif", "b.tif", "c.tif"})
        fixture::write(path(name), img);
    struct c {
        std::string what;
        std::vector<std::string> options;
        bool replace;
    } const cases[] = {
        {"a new file", {"-c", "zip:2"}, false},         {"a replace", {"-c", "zip:2"}, true},
        {"--cog", {"--cog", "-c", "zip:2"}, true},      {"-a", {"-a", "-c", "lzw"}, false},
        {"-d", {"-c", "zip:2", "-j", "2", "-d"}, true},
    };
    const std::vector<std::string> outputs = {"a.tif", "b.tif", "c.tif"};
    std::mt19937 random(34);
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        const bool batch = k.options.back() == "-d";
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        if (batch) {
            args.push_back(path("out"));
            for (const std::string &name : outputs)
                args.push_back(path(name));
        } else {
            args.push_back(path("a.tif"));
            args.push_back(path("out/a.tif"));
        }
        const std::vector<std::string> mine = batch ? outputs : std::vector<std::string>{"a.tif"};
        // The complete outputs, and how long a whole run takes.
        harness::runoptions ro;
        ro.environment.push_back("TMPDIR=" + path("tmp"));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(harness::run(args, ro).status, 0);
        const auto took = std::chrono::steady_clock::now() - start;
        std::map<std::string, std::string> complete;
        int killed = 0;
        for (const std::string &name : mine)
            complete[name] = harness::readfile(path("out/" + name));
        std::uniform_int_distribution<long long> moment(
            0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        for (int i = 0; i < 12; i++) {
            for (const std::string &name : harness::listdir(path("out")))
                unlink(path("out/" + name).c_str());
            if (k.replace) {
                for (const std::string &name : mine)
                    harness::writefile(path("out/" + name), oldoutput);
            }
            const auto wait = std::chrono::microseconds(moment(random));
            ro.whilerunning = [&](pid_t pid) {
                std::this_thread::sleep_for(wait);
                kill(pid, SIGKILL);
            };
            const harness::result r = harness::run(args, ro);
            EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status << r.err;
            for (const std::string &name : harness::listdir(path("out"))) {
                SCOPED_TRACE(name);
                const std::string bytes = harness::readfile(path("out/" + name));
                if (k.replace && linkedforreplace(name, complete, bytes)) {
                    unlink(path("out/" + name).c_str());
                    continue;
                }
                ASSERT_TRUE(complete.count(name)) << "left behind";
                EXPECT_TRUE(bytes == complete[name] || (k.replace && bytes == oldoutput));
            }
            if (k.replace) {
                EXPECT_EQ(harness::listdir(path("out")), mine);
            }
            EXPECT_EQ(harness::listdir(path("tmp")), std::vector<std::string>{});
            killed += r.status == 128 + SIGKILL;
        }
        EXPECT_GT(killed, 0) << "no run was killed before it ended";
        EXPECT_EQ(harness::listdir(path("")),
                  (std::vector<std::string>{"a.tif", "b.tif", "c.tif", "in.tif", "out", "tmp"}));
    }
}

TEST_F(durable, startingarunkeepsitsmemoryneartheprogramsthatonlyloadlibtiff) {
    if (harness::sanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory is part of every peak";
    fixture::image small;
    small.width = 64;
    small.length = 64;
    fixture::write(in(), small);
    // Peaks vary by a few pages from run to run: the least of three.
    long tool = LONG_MAX, floor = LONG_MAX;
    for (int i = 0; i < 3; i++) {
        harness::runoptions ro;
        ro.prefix = {QUORBEL_PEAKMEMORY};
        harness::result r = harness::run({in(), out()}, ro);
        ASSERT_EQ(r.status, 0) << r.err;
        tool = std::min(tool, std::atol(r.err.c_str() + r.err.rfind("peak ") + 5));
        // The tool's path after the prefix is ignored by the loader.
        ro.prefix = {QUORBEL_PEAKMEMORY, QUORBEL_LOADLIBTIFF};
        r = harness::run({}, ro);
        ASSERT_NE(r.err.rfind("peak "), std::string::npos) << r.err;
        floor = std::min(floor, std::atol(r.err.c_str() + r.err.rfind("peak ") + 5));
    }
    // A small run adds the pages of its own code and of the library's that
    // it runs, its tables, a strip and its write buffer's first pages:
    // 1.1 to 1.25 MiB. A table sized for the most files at once (4 MiB)
    // would show, and so would a third of a MiB more touched at start, as
    // reading the cgroup's files through streams touched.
    EXPECT_LT(tool - floor, 1536) << tool << " KiB against " << floor << " KiB";
}

}  // namespace
