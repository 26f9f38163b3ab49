#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "bands.h"
#include "budget.h"
#include "cleanup.h"
#include "convert.h"
#include "destination.h"
#include "messages.h"
#include "processmemory.h"
#include "progress.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr size_t fewfailed = 10;  // the summary names at most these

// The progress line of the whole run: files and input bytes done, drawn
// as a file is done, at most ten times a second once the run has taken a
// second; cleared at the end.
class batchprogress {
public:
    batchprogress(size_t files, uint64_t bytes, bool quiet)
        : line_(!quiet), files_(files), bytes_(bytes) {}

    void done(uint64_t bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        donefiles_++;
        donebytes_ = add(donebytes_, bytes);
        double seconds = 0;
        if (!line_.due(seconds))
            return;
        char line[128];
        std::snprintf(line, sizeof line, msg_batchprogress, donefiles_, files_,
                      static_cast<double>(donebytes_) / mib, static_cast<double>(bytes_) / mib);
        line_.show(line);
    }

private:
    std::mutex lock_;
    statusline line_;
    const size_t files_;
    const uint64_t bytes_;
    size_t donefiles_ = 0;
    uint64_t donebytes_ = 0;
};

struct job {
    const char *input;
    std::string output;
    uint64_t bytes = 0;    // the input's size
    unsigned threads = 1;  // its share of the threads: the most its plan may take
    int status = status_ok;
};

// Each file's threads in proportion to its share of all the input's
// bytes, at least one: many files of a size run side by side on one
// thread each, which wastes nothing on handing rows between threads, and a
// file that is most of the work gets most of the threads. The output is
// the same for any threads.
void sharethreads(std::vector<job> &jobs, unsigned threads) {
    uint64_t total = 0;
    for (const job &j : jobs)
        total = add(total, j.bytes);
    for (job &j : jobs) {
        const double share = total ? static_cast<double>(j.bytes) / static_cast<double>(total) : 0;
        const long wanted = std::lround(share * threads);
        j.threads = static_cast<unsigned>(std::clamp<long>(wanted, 1, threads));
    }
}

// The order the files start in: the largest first, so that a large file
// does not run on alone at the end; of the same size, as given.
std::vector<size_t> startorder(const std::vector<job> &jobs) {
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return jobs[a].bytes > jobs[b].bytes; });
    return order;
}

// The refusals of the whole run, each on a line of its own; false.
template <typename... values>
bool refuse(const char *format, values... v) {
    emitf(format, v...);
    return false;
}

bool acceptdirectory(const char *directory) {
    struct stat st;
    if (std::strcmp(directory, "-") == 0)
        return refuse(msg_batchtostdout);
    if (::stat(directory, &st) != 0)
        return refuse(msg_batchfolder, directory, std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return refuse(msg_batchfolder, directory, std::strerror(ENOTDIR));
    return true;
}

using fileid = std::pair<dev_t, ino_t>;

// Every input's name and base name, and every output against the inputs:
// no two inputs may share an output, nor an output be one of the inputs.
bool acceptnames(const std::vector<job> &jobs) {
    bool ok = true;
    std::map<std::string, const char *> outputs;
    std::map<fileid, const char *> inputs;
    for (const job &j : jobs) {
        struct stat st;
        if (::stat(j.input, &st) == 0)
            inputs.emplace(fileid{st.st_dev, st.st_ino}, j.input);
    }
    for (const job &j : jobs) {
        if (std::strcmp(j.input, "-") == 0) {
            ok = refuse(msg_batchfromstdin);
            continue;
        }
        if (j.output.empty()) {
            ok = refuse(msg_batchnobasename, j.input);
            continue;
        }
        const auto [taken, fresh] = outputs.emplace(j.output, j.input);
        if (!fresh) {
            ok = refuse(msg_batchsameoutput, taken->second, j.input, j.output.c_str());
            continue;
        }
        struct stat st;
        if (::stat(j.output.c_str(), &st) != 0)
            continue;
        const auto same = inputs.find(fileid{st.st_dev, st.st_ino});
        if (same != inputs.end())
            ok = refuse(msg_batchoutputisinput, j.output.c_str(), j.input, same->second);
    }
    return ok;
}

// Converts the files from the shared cursor on, one after the other, until
// none is left.
void drive(std::vector<job> &jobs, const std::vector<size_t> &order, std::atomic<size_t> &next,
           const settings &opts, budget &shared, directorysyncs &owed, batchprogress &shown) {
    for (size_t i; (i = next++) < order.size();) {
        job &j = jobs[order[i]];
        try {
            share mine(shared);
            settings own = opts;
            own.threadshare = j.threads;
            j.status = convertfile(j.input, j.output.c_str(), own, mine, owed);
        } catch (const std::bad_alloc &) {
            j.status = failwith(status_badinput, j.input, msg_nomemory);
        } catch (const std::exception &e) {
            // What its run did not catch fails the file, not the others.
            emitf(msg_uncaught, j.input, e.what());
            j.status = status_badinput;
        }
        // A success keeps the signals held (or blocked) from the rename on.
        unblocksignals();
        shown.done(j.bytes);
    }
}

// The threads converting files, started with the signals from outside
// left to the calling thread, which waits for them; where not even one
// starts, the calling thread converts them all.
void runall(std::vector<job> &jobs, const settings &opts, unsigned threads, uint64_t memory,
            directorysyncs &owed) {
    budget shared(threads, memory);
    uint64_t bytes = 0;
    for (const job &j : jobs)
        bytes = add(bytes, j.bytes);
    batchprogress shown(jobs.size(), bytes, opts.quiet);
    sharethreads(jobs, threads);
    const std::vector<size_t> order = startorder(jobs);
    std::atomic<size_t> next{0};
    std::vector<std::thread> drivers;
    const size_t count = std::min<size_t>(threads, jobs.size());
    sharesignals(true);
    holdoutsidesignals(true);
    for (size_t n = 0; n < count; n++) {
        try {
            drivers.emplace_back([&] { drive(jobs, order, next, opts, shared, owed, shown); });
        } catch (const std::system_error &) {
            break;
        }
    }
    holdoutsidesignals(false);
    if (drivers.empty()) {
        // Alone, the calling thread blocks the signals as a single run does.
        sharesignals(false);
        drive(jobs, order, next, opts, shared, owed, shown);
    }
    for (std::thread &t : drivers)
        t.join();
}

// -n: the files whose output is there already, complete, since outputs
// are put in place whole, are left alone; how many.
size_t dropexisting(std::vector<job> &jobs) {
    const size_t before = jobs.size();
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                              [](const job &j) { return outputexists(j.output.c_str()); }),
               jobs.end());
    return before - jobs.size();
}

}  // namespace

std::string batchoutput(const std::string &directory, const std::string &input) {
    const size_t slash = input.rfind('/');
    const std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    if (base.empty())
        return {};
    if (!directory.empty() && directory.back() == '/')
        return directory + base;
    return directory + "/" + base;
}

std::string batchsummary(size_t converted, const std::vector<std::string> &failed, size_t skipped) {
    std::string line = "quorbel: " + std::to_string(converted) +
                       (converted == 1 ? msg_summaryfile : msg_summaryfiles);
    if (skipped)
        line += std::to_string(skipped) + msg_summaryskipped;
    if (failed.empty())
        return line + msg_summarynonefailed + "\n";
    line += std::to_string(failed.size()) + msg_summaryfailed;
    if (failed.size() > fewfailed)
        return line + "\n";
    for (size_t i = 0; i < failed.size(); i++)
        line += (i == 0 ? ": " : ", ") + failed[i];
    return line + "\n";
}

int convertbatch(const char *directory, const std::vector<const char *> &inputs,
                 const settings &opts) {
    std::vector<job> jobs;
    for (const char *input : inputs) {
        job j{input, batchoutput(directory, input)};
        struct stat st;
        if (::stat(input, &st) == 0 && S_ISREG(st.st_mode))
            j.bytes = static_cast<uint64_t>(st.st_size);
        jobs.push_back(std::move(j));
    }
    const bool directoryok = acceptdirectory(directory);
    const bool namesok = acceptnames(jobs);
    if (!directoryok || !namesok)
        return status_badinput;
    const size_t skipped = opts.skipexisting ? dropexisting(jobs) : 0;

    prepareconversion(opts);
    creationmask();  // read while there is one thread: reading it sets it a moment
    muteprogress();
    const unsigned threads = askedthreads(opts);
    const uint64_t own = processbytes();
    directorysyncs owed;
    runall(jobs, opts, threads, opts.memorylimit > own ? opts.memorylimit - own : 0, owed);
    const bool settled = owed.settle();

    int status = status_ok;
    std::vector<std::string> failed;
    for (const job &j : jobs) {
        if (j.status == status_ok)
            continue;
        if (status == status_ok)
            status = j.status;
        failed.emplace_back(j.input);
    }
    // The files are converted and in place: the run fails, none of them.
    if (!settled && status == status_ok)
        status = status_badoutput;
    if (!opts.quiet)
        emit(batchsummary(jobs.size() - failed.size(), failed, skipped));
    return status;
}

}  // namespace quorbel
