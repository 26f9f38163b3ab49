// Running the built tool and reading its output back.
#ifndef QUORBEL_TESTS_HARNESS_H
#define QUORBEL_TESTS_HARNESS_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace harness {

#ifdef QUORBEL_SANITIZED
constexpr bool sanitized = true;  // shadow memory and quarantine inflate peaks
#else
constexpr bool sanitized = false;
#endif

// A sanitized binary's code, counted within -M as every run's own, is
// tens of MiB larger than a release build's: where a test sets a tight
// -M for a release build, the sanitized builds get that much more, so
// that the test checks the same waiting and fitting.
std::vector<std::string> withcoderoom(std::vector<std::string> args);

struct result {
    int status = -1;  // exit status as the shell sees it; 128 + n for signal n
    std::string out, err;
    long maxrsskb = 0;  // peak resident memory of the run
};

struct runoptions {
    runoptions() = default;
    runoptions(long long limit) : filesizelimit(limit) {}  // NOLINT: {limit} reads well
    long long filesizelimit = -1;                          // RLIMIT_FSIZE in bytes
    int umask = -1;                                        // the run's umask; -1 keeps the test's
    // Sends `signal` to the run once a file whose name starts with
    // `signalwhen` (a path: directory and name prefix) appears, or the run
    // holds a file without a name in that directory.
    int signal = 0;
    std::string signalwhen;
    long long addressspace = -1;  // RLIMIT_AS in bytes
    long long openfiles = -1;     // RLIMIT_NOFILE
    // Standard output and error of the run, instead of capturing them.
    int stdoutfd = -1, stderrfd = -1;
    // Words before the tool's path: the run is `prefix... tool args...`
    // (setpriv, unshare).
    std::vector<std::string> prefix;
    // Set in the run's environment, as "NAME=value".
    std::vector<std::string> environment;
    // Called with the run's process id while it runs, instead of `signal`.
    std::function<void(pid_t)> whilerunning;
};

// The usage text printed on misuse, as tests/usage.txt pins it.
std::string usagetext();

// Runs the tool with `args` (without the program name).
result run(const std::vector<std::string> &args, const runoptions &opts = {});

// Whether the process `pid` holds open a file without a name (O_TMPFILE)
// made in `dir`.
bool holdsunnamed(pid_t pid, const std::string &dir);

// The words that run the tool as on a file system that cannot make files
// without a name (runoptions::prefix).
inline std::vector<std::string> withouttmpfile() { return {QUORBEL_NOTMPFILE}; }

// A directory of its own for each test, removed afterwards.
class scratch : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string in() const { return path("in.tif"); }
    std::string out() const { return path("out.tif"); }

    // Writes `img` as in() and converts it into out() with `options`.
    result convertwith(const fixture::image &img, std::vector<std::string> options,
                       const runoptions &ro = {}) {
        fixture::write(in(), img);
        options.push_back(in());
        options.push_back(out());
        return run(options, ro);
    }

private:
    std::string dir_;
};

struct rgbimage {
    bool ok = false;
    uint32_t width = 0, length = 0, rowsperstrip = 0;
    uint16_t bitspersample = 0, samplesperpixel = 0, photometric = 0, planarconfig = 0,
             compression = 0, predictor = 1;  // 1: no predictor
    int directories = 0;
    std::vector<uint8_t> rgb;  // interleaved, whatever the layout
};

// Decodes a tool's output with libtiff, strip by strip.
rgbimage readrgb(const std::string &path);

// Whether an independent decoder (tifffile) reads `path` as exactly `rgb`,
// `length` rows of `width` interleaved pixels.
bool independentlymatches(const std::string &path, const std::vector<uint8_t> &rgb, uint32_t width,
                          uint32_t length);

std::string readfile(const std::string &path);
void writefile(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);

// The names in `dir`, sorted.
std::vector<std::string> listdir(const std::string &dir);

// Rewrites the value of `tag` in the first directory of a little-endian
// classic TIFF held in `bytes` (an inline SHORT or LONG value; a value
// above 65535 makes it a LONG). False when the tag is not there.
bool patchtag(std::string &bytes, uint16_t tag, uint32_t value);

// The figure in the first "needs N MiB" of a refusal, or 0.
unsigned long long neededmib(const std::string &err);

// Makes directories below `root` nested until a one-letter name in the
// last is PATH_MAX - 1 bytes long, so that no temporary name fits beside
// it; returns that name's path (the file is not made).
std::string deepestname(const std::string &root);

// Writes at `path` a small tiled file whose one tile claims to be
// 65536 x 65536: 4 GiB of indices to decode.
void writehugetile(const std::string &path);

// Silences libtiff's handlers in the test process for fixture writes
// that are meant to be odd.
void quietlibtiff();

}  // namespace harness

#endif
