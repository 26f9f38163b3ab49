#include "pipeline.h"

#include <memory>
#include <optional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "allocator.h"
#include "inputrows.h"
#include "messages.h"
#include "scheduler.h"
#include "worker.h"
#include "writer.h"

namespace quorbel {

namespace {

using workers = std::vector<std::unique_ptr<worker>>;

// Sets up `count` workers in the calling thread: a status, as
// worker::setup gives.
int setupworkers(const pipelineinput &input, const char *outname, const outputplan &plan,
                 unsigned count, workers &made) {
    for (unsigned i = 0; i < count; i++) {
        made.push_back(std::make_unique<worker>(plan, *input.pal));
        const int status = made.back()->setup(input.in, input.name, outname);
        if (status != status_ok)
            return status;
    }
    return status_ok;
}

// A made band into the output, or its sink, after its indices are seen.
int keepband(const pipelineinput &input, TIFF *out, outfile &file, const outputplan &plan,
             const band &b) {
    if (input.indices && !input.indices->seen(plan, b))
        return input.indices->status;
    if (input.masks && !input.masks->seen(plan, b))
        return input.masks->status;
    if (input.sink)
        return input.sink->seen(plan, b) ? status_ok : input.sink->status;
    return writeband(out, file, plan, b) ? status_ok : status_badoutput;
}

// The calling thread alone: each band read, made and written in turn.
int runalone(inputrows &rows, const pipelineinput &input, worker &w, const outputplan &plan,
             TIFF *out, outfile &file, progress &shown) {
    band b;
    for (uint64_t number = 0; number < plan.bands; number++) {
        b.number = number;
        b.status = status_ok;
        readband(rows, *input.file, input.name, plan, b);
        if (b.status == status_ok)
            w.make(b);
        if (b.status != status_ok)
            return b.status;
        const int kept = keepband(input, out, file, plan, b);
        if (kept != status_ok)
            return kept;
        shown.update(uint64_t{plan.firstrow(number)} + plan.rowsof(number));
    }
    return status_ok;
}

// Runs `body`, turning what it throws into a failed band or run, so that
// no exception leaves a thread.
template <typename function>
void guarded(schedule &work, function body) {
    try {
        body();
    } catch (...) {
        work.stop();
        try {
            emit(msg_threadfailed);
        } catch (...) {
        }
    }
}

void workerloop(schedule &work, worker &w, bool last) {
    guarded(work, [&] {
        for (job j = work.take(); j.b; j = work.take())
            work.made(j, j.ok ? w.makepart(*j.b, j.part) : status_ok);
    });
    if (!last)
        releaseown();
}

// The writer's loop, in the calling thread.
int writebands(schedule &work, const pipelineinput &input, const outputplan &plan, TIFF *out,
               outfile &file, progress &shown) {
    for (uint64_t number = 0; number < plan.bands; number++) {
        band *b = work.collect(number);
        if (!b)
            return status_badinput;
        int status = b->status;
        if (status == status_ok)
            status = keepband(input, out, file, plan, *b);
        work.release(b);
        if (status != status_ok)
            return status;
        shown.update(uint64_t{plan.firstrow(number)} + plan.rowsof(number));
    }
    return status_ok;
}

// Starts a thread running `body`; false when the system cannot start one.
template <typename function>
bool start(std::vector<std::thread> &threads, function body) {
    try {
        threads.emplace_back(body);
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

// The pipeline proper: everything it holds is freed when it returns,
// within `release` when it is not the last.
int runbands(const pipelineinput &input, const char *outname, const outputplan &plan, TIFF *out,
             outfile &file, progress &shown, std::optional<releasing> &release) {
    auto releasefrom = [&](int status) {
        if (!input.last)
            release.emplace();
        return status;
    };
    inputrows rows;
    if (input.spill >= 0 ? !rows.openspill(input.spill, plan.input)
                         : !rows.open(input.in, input.name, plan.input, plan.fill))
        return status_badinput;
    rows.attachmask(input.maskspill);
    workers team;
    const int ready = setupworkers(input, outname, plan, plan.threads, team);
    if (ready != status_ok)
        return ready;
    // The calling thread alone leaves what it freed in its own heap, which
    // what follows in it reuses.
    if (plan.threads <= 1)
        return runalone(rows, input, *team[0], plan, out, file, shown);

    schedule work(plan.bands, plan.inflight, plan.bandparts());
    std::vector<std::thread> threads;
    for (auto &w : team)
        if (!start(threads, [&work, &w, &input] { workerloop(work, *w, input.last); }))
            break;
    const bool reading = !threads.empty() && start(threads, [&] {
        guarded(work, [&] { readbands(rows, *input.file, input.name, plan, work); });
        if (!input.last)
            releaseown();
    });
    int status;
    if (reading) {
        // Memory the writer's side is refused (an overview level's rows, a
        // spooled tile's entry) stops every thread before the run ends.
        try {
            status = writebands(work, input, plan, out, file, shown);
        } catch (const std::bad_alloc &) {
            status = failwith(status_badinput, input.name, msg_nomemory);
        }
    } else {
        // Not even one worker and the reader: the calling thread does it all.
        work.stop();
        for (std::thread &t : threads)
            t.join();
        threads.clear();
        status = runalone(rows, input, *team[0], plan, out, file, shown);
    }
    work.stop();
    for (std::thread &t : threads)
        t.join();
    return releasefrom(status);
}

}  // namespace

int runpipeline(const pipelineinput &input, const char *outname, const outputplan &plan, TIFF *out,
                outfile &file, progress &shown) {
    if (plan.bands == 0)
        return status_ok;
    // The bands and workers are freed into the heaps of the threads that
    // took them, which keep them: given back, they leave the process, so
    // that what follows, in threads given other heaps, does not add its own
    // on top. After the last pipeline the exit gives them back at once.
    std::optional<releasing> release;  // ends after all runbands holds is freed
    return runbands(input, outname, plan, out, file, shown, release);
}

}  // namespace quorbel
