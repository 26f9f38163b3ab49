// libFuzzer target: the whole conversion on arbitrary bytes given as the
// input file, or as standard input, with one of a handful of option sets.
//
// The input never has a name on disk: its bytes are held in an anonymous
// memory file, which the conversion opens by its /proc/self/fd name and
// which is also descriptor 0, standard input, for the sets that read "-".
// The output and the tool's temporary files (TMPDIR, during a conversion
// only: libFuzzer's fork and merge modes keep files of their own in TMPDIR)
// go into a directory of this process's own, quorbel-fuzz-PID in /dev/shm,
// removed at exit and on a finding; one that a killed or crashed process
// left is removed by the next target to start. After each conversion the
// directory must hold the output after a success, an output that reads
// back whole (but for pages -a copies as they are), and nothing else:
// anything else is a finding, as a crash is.
//
// The sets that convert into a directory (-d) take the input among small
// good files, held in memory files too, into a folder of the work
// directory: after each run it must hold each good file's output, the
// bytes that file's own run with the same options made at the start, the
// input's output after a success and only then, and nothing else.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "batch.h"
#include "cmdline.h"
#include "convert.h"
#include "goodfiles.h"
#include "optionsets.h"
#include "readback.h"

// The sanitizers' runtime, when there is one, prints a report line.
extern "C" void __sanitizer_report_error_summary(const char *line) __attribute__((weak));

namespace {

int held = -1;  // the memory file holding the input's bytes
std::string workdir, inpath, outpath;
// The good files' memory files, by their /proc/self/fd names, and what
// each batch set's options make of each alone.
std::vector<std::string> goodpaths;
std::map<const std::vector<std::string> *, std::vector<std::string>> aloneoutputs;
constexpr const char *workprefix = "quorbel-fuzz-";

void quiet(const char *, const char *, va_list) {}

[[noreturn]] void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

void removeworkdir() {
    std::error_code ec;
    std::filesystem::remove_all(workdir, ec);
}

// A finding: the message, then an abort, which libFuzzer takes as a crash
// and keeps the input of. libFuzzer may have closed standard error
// (-close_fd_mask=2); the sanitizer's report line reaches its log anyway.
[[noreturn]] void finding(const std::string &what) {
    removeworkdir();
    const std::string line = "quorbel fuzzer: " + what;
    std::fprintf(stderr, "%s\n", line.c_str());
    if (__sanitizer_report_error_summary)
        __sanitizer_report_error_summary(line.c_str());
    std::abort();
}

// The names in `dir`, each after a space.
std::string namesin(const std::string &dir) {
    std::string names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names += " " + entry.path().filename().string();
    return names;
}

// Takes the output away after a run of `set` that ended with `status`; a
// finding is anything a run must not leave: an output that does not read
// back after a success, an output after a failure, or any other file.
void clear(const std::vector<std::string> &set, int status) {
    if (status == quorbel::status_ok && fuzzing::encodeseverydirectory(set)) {
        const int bad = fuzzing::firstunreadable(outpath);
        if (bad >= 0)
            finding("status 0, but directory " + std::to_string(bad) + " does not read back");
    }
    const bool made = ::unlink(outpath.c_str()) == 0;
    const std::string left = namesin(workdir);
    if (made != (status == quorbel::status_ok))
        finding("status " + std::to_string(status) + (made ? " left" : " did not leave") +
                " the output");
    if (!left.empty())
        finding("left behind:" + left);
}

std::string contents(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Removes the work directories in `base` of targets no longer running.
void removestale(const std::string &base) {
    std::error_code ec;
    const std::string prefix = workprefix;
    for (const auto &entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ec);
    }
}

// Sets TMPDIR to the work directory for the life of the object, then puts
// back what it was.
class scopedtmpdir {
public:
    scopedtmpdir() {
        const char *was = std::getenv("TMPDIR");
        had_ = was != nullptr;
        if (had_)
            was_ = was;
        ::setenv("TMPDIR", workdir.c_str(), 1);
    }
    ~scopedtmpdir() {
        if (had_)
            ::setenv("TMPDIR", was_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    scopedtmpdir(const scopedtmpdir &) = delete;
    scopedtmpdir &operator=(const scopedtmpdir &) = delete;

private:
    bool had_ = false;
    std::string was_;
};

int convertin(const quorbel::commandline &cl) {
    const scopedtmpdir tmpdir;
    if (cl.directory)
        return quorbel::convertbatch(cl.directory, cl.inputs, cl.opts);
    return quorbel::convert(cl.input, cl.output, cl.opts);
}

// Parses `words` (the program's name first) into `cl`; every set makes a
// valid command line.
void parse(std::vector<std::string> &words, quorbel::commandline &cl) {
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    if (!quorbel::parsecommandline(static_cast<int>(words.size()), argv.data(), cl))
        std::abort();
}

// Makes the memory file hold exactly `size` bytes at `data`, read from 0.
bool hold(const uint8_t *data, size_t size) {
    if (::ftruncate(held, 0) != 0)
        return false;
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(held, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return ::lseek(held, 0, SEEK_SET) == 0;
}

// A memory file holding `bytes`, by its /proc/self/fd name.
std::string memoryfile(const std::string &bytes) {
    const int fd = ::memfd_create("quorbel-fuzz-good", 0);
    if (fd < 0)
        fail("quorbel fuzzer: memory file");
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            fail("quorbel fuzzer: memory file");
        done += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

// The good files, in memory files, and what each batch set makes of each
// alone, which its runs with the input must make again.
void preparebatches() {
    const std::string scratch = workdir + "/good.tif";
    for (const fixture::image &img : fuzzing::goodimages()) {
        fixture::write(scratch, img);
        goodpaths.push_back(memoryfile(contents(scratch)));
        ::unlink(scratch.c_str());
    }
    for (const std::vector<std::string> &set : fuzzing::optionsets()) {
        if (!fuzzing::isbatch(set))
            continue;
        std::vector<std::string> &made = aloneoutputs[&set];
        made.resize(goodpaths.size());
        for (size_t g : fuzzing::goodfilesof(set)) {
            std::vector<std::string> words = {"quorbel"};
            const std::vector<std::string> options = fuzzing::aloneoptions(set);
            words.insert(words.end(), options.begin(), options.end());
            words.push_back(goodpaths[g]);
            words.push_back(outpath);
            quorbel::commandline cl;
            parse(words, cl);
            if (convertin(cl) != quorbel::status_ok)
                finding("a good file does not convert alone");
            made[g] = contents(outpath);
            ::unlink(outpath.c_str());
        }
    }
}

// A run of a batch set: the input and the good files into a folder of the
// work directory, then what it holds checked and taken away.
void runbatch(const std::vector<std::string> &set) {
    const std::string dir = workdir + "/batch";
    if (::mkdir(dir.c_str(), 0700) != 0)
        finding("cannot make " + dir);
    const fuzzing::batchnames names{dir, inpath, goodpaths};
    std::vector<std::string> words = {"quorbel"};
    const std::vector<std::string> rest = fuzzing::batchwords(set, names);
    words.insert(words.end(), rest.begin(), rest.end());
    quorbel::commandline cl;
    parse(words, cl);
    const int status = convertin(cl);
    for (size_t g : fuzzing::goodfilesof(set)) {
        const std::string out = quorbel::batchoutput(dir, goodpaths[g]);
        if (contents(out) != aloneoutputs[&set][g])
            finding("-d: good file " + std::to_string(g + 1) +
                    "'s output is not what its own run made");
        ::unlink(out.c_str());
    }
    const std::string out = quorbel::batchoutput(dir, inpath);
    if (status == quorbel::status_ok && fuzzing::encodeseverydirectory(set)) {
        const int bad = fuzzing::firstunreadable(out);
        if (bad >= 0)
            finding("-d: status 0, but directory " + std::to_string(bad) +
                    " of the input's output does not read back");
    }
    const bool made = ::unlink(out.c_str()) == 0;
    if (made != (status == quorbel::status_ok))
        finding("-d: status " + std::to_string(status) + (made ? " left" : " did not leave") +
                " the input's output");
    const std::string left = namesin(dir);
    if (!left.empty())
        finding("-d: left behind in the folder:" + left);
    ::rmdir(dir.c_str());
    const std::string elsewhere = namesin(workdir);
    if (!elsewhere.empty())
        finding("-d: left behind:" + elsewhere);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TIFFSetErrorHandler(quiet);
    TIFFSetWarningHandler(quiet);
    held = ::memfd_create("quorbel-fuzz-input", 0);
    // Standard input is the same open file, so that it reads from the
    // start after hold(); the name opens a file of its own, at 0.
    if (held < 0 || ::dup2(held, STDIN_FILENO) != STDIN_FILENO)
        fail("quorbel fuzzer: memory file");
    inpath = "/proc/self/fd/" + std::to_string(held);
    if (::access(inpath.c_str(), R_OK) != 0)
        fail(inpath.c_str());
    const std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    removestale(base);
    workdir = base + "/" + workprefix + std::to_string(::getpid());
    removeworkdir();  // a dead process's of the same number
    if (::mkdir(workdir.c_str(), 0700) != 0)
        fail(workdir.c_str());
    std::atexit(removeworkdir);  // libFuzzer ends a campaign through exit()
    outpath = workdir + "/out.tif";
    preparebatches();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !hold(data + 1, size - 1))
        return 0;
    const std::vector<std::string> &set = fuzzing::optionsfor(data[0]);
    if (fuzzing::isbatch(set)) {
        runbatch(set);
        return 0;
    }
    std::vector<std::string> words = {"quorbel"};
    words.insert(words.end(), set.begin(), set.end());
    if (!fuzzing::readsstandardinput(set))
        words.push_back(inpath);
    words.push_back(outpath);
    quorbel::commandline cl;
    parse(words, cl);
    clear(set, convertin(cl));
    return 0;
}
