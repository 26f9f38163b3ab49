#include "pipeline.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "infile.h"
#include "inputrows.h"
#include "messages.h"
#include "sizes.h"
#include "stripencoder.h"
#include "tiffhandle.h"

namespace quorbel {

namespace {

constexpr uint64_t bandtarget = mib;
constexpr uint64_t bandceiling = 8 * mib;

// What one band made: its strips' encoded bytes, strip by strip and, within
// a strip, plane by plane.
struct bandresult {
    int status = status_ok;
    std::vector<std::vector<uint8_t>> strips;
};

// One worker's means: an input handle, its rows, the expansion buffers and
// the encoders for full strips and for the image's last, shorter strip.
class worker {
public:
    worker(const pipelineinput &input, const char *outname, const outputplan &plan)
        : input_(input), outname_(outname), plan_(plan) {}

    int setup() {
        try {
            in_.reset(file_.open(input_.name, input_.options));
            if (!in_)
                return status_badinput;
            if (!rows_.open(in_.get(), input_.name, plan_.width, plan_.length, input_.bits,
                            input_.fill))
                return status_badinput;
            // Uncompressed strips are expanded straight into the band.
            if (plan_.opts.compression != COMPRESSION_NONE) {
                const uint64_t bytes = stripsize(plan_.width, plan_.rowsperstrip, plan_.planes);
                for (int p = 0; p < plan_.planes; p++)
                    scratch_[p].resize(static_cast<size_t>(bytes));
            }
            return status_ok;
        } catch (const std::bad_alloc &) {
            return failwith(status_badinput, input_.name, msg_memory);
        }
    }

    // Makes the band's strips into `result.strips`, whose vectors keep the
    // room they had, so that bands in turn reuse the same memory. Memory
    // the system refuses fails the band, not the process.
    bandresult make(uint32_t firststrip, uint32_t strips, bandresult result = {}) {
        try {
            return makeband(firststrip, strips, std::move(result));
        } catch (const std::bad_alloc &) {
            report(input_.name, msg_memory);
            bandresult failed;
            failed.status = status_badinput;
            return failed;
        }
    }

private:
    bandresult makeband(uint32_t firststrip, uint32_t strips, bandresult result) {
        readahead(firststrip * plan_.rowsperstrip,
                  std::min(plan_.length, (firststrip + strips) * plan_.rowsperstrip));
        result.status = status_ok;
        result.strips.resize(size_t{strips} * plan_.planes);
        for (uint32_t s = 0; s < strips; s++) {
            result.status = makestrip(firststrip + s, &result.strips[size_t{s} * plan_.planes]);
            if (result.status != status_ok)
                break;
        }
        return result;
    }

    // Lets the input read ahead only as far as the blocks that rows
    // `first` to `end` (past the last) need.
    void readahead(uint32_t first, uint32_t end) {
        TIFF *in = in_.get();
        uint64_t last = 0;
        const bool tiled = TIFFIsTiled(in);
        const uint32_t from = tiled ? TIFFComputeTile(in, 0, first, 0, 0) : TIFFComputeStrip(in, first, 0);
        const uint32_t to = tiled ? TIFFComputeTile(in, plan_.width - 1, end - 1, 0, 0)
                                  : TIFFComputeStrip(in, end - 1, 0);
        for (uint32_t b = from; b <= to; b++)
            last = std::max(last, add(TIFFGetStrileOffset(in, b), TIFFGetStrileByteCount(in, b)));
        file_.readuntil(last);
    }

    int makestrip(uint32_t strip, std::vector<uint8_t> *planes) {
        const uint32_t first = strip * plan_.rowsperstrip;
        const uint32_t rows = std::min(plan_.rowsperstrip, plan_.length - first);
        const size_t rowbytes = size_t{plan_.width} * (plan_.planes == 1 ? 3 : 1);
        const bool raw = plan_.opts.compression == COMPRESSION_NONE;
        uint8_t *target[3];
        for (int p = 0; p < plan_.planes; p++) {
            if (raw)
                planes[p].resize(rowbytes * rows);
            target[p] = raw ? planes[p].data() : scratch_[p].data();
        }
        const bool wide = rows_.indexbytes() == 2;
        for (uint32_t i = 0; i < rows; i++) {
            const uint8_t *indices = rows_.read(first + i);
            if (!indices)
                return status_badinput;
            uint8_t *at[3];
            for (int p = 0; p < plan_.planes; p++)
                at[p] = target[p] + i * rowbytes;
            if (wide)
                expand(reinterpret_cast<const uint16_t *>(indices), at);
            else
                expand(indices, at);
        }
        const tmsize_t bytes = static_cast<tmsize_t>(rowbytes * rows);
        for (int p = 0; p < plan_.planes; p++) {
            if (raw) {
                if (plan_.reversebits)
                    TIFFReverseBits(planes[p].data(), bytes);
            } else {
                stripencoder *e = encoder(rows);
                if (!e || !e->encode(p, target[p], bytes, planes[p]))
                    return status_badoutput;
            }
        }
        return status_ok;
    }

    template <typename index>
    void expand(const index *indices, uint8_t *const *at) {
        if (plan_.planes == 1)
            expandcontig(*input_.pal, indices, plan_.width, at[0]);
        else
            expandseparate(*input_.pal, indices, plan_.width, at[0], at[1], at[2]);
    }

    // The encoder for strips of `rows` rows, made when first needed; null
    // when the library refuses it.
    stripencoder *encoder(uint32_t rows) {
        std::unique_ptr<stripencoder> &e = rows == plan_.rowsperstrip ? full_ : last_;
        if (!e) {
            e = std::make_unique<stripencoder>();
            if (!e->open(in_.get(), outname_, plan_, rows))
                return nullptr;
        }
        return e.get();
    }

    const pipelineinput &input_;
    const char *outname_;
    const outputplan &plan_;
    infile file_;  // outlives the handle that reads through it
    tiffhandle in_;
    inputrows rows_;
    std::vector<uint8_t> scratch_[3];
    std::unique_ptr<stripencoder> full_, last_;
};

// Writes a band's strips in order; false when the library refuses one.
bool writestrips(TIFF *out, const outputplan &plan, uint32_t firststrip,
                 const std::vector<std::vector<uint8_t>> &strips) {
    const uint32_t perplane = (plan.length + plan.rowsperstrip - 1) / plan.rowsperstrip;
    for (size_t i = 0; i < strips.size(); i++) {
        const uint32_t strip = firststrip + static_cast<uint32_t>(i / plan.planes);
        const uint32_t plane = static_cast<uint32_t>(i % plan.planes);
        const std::vector<uint8_t> &bytes = strips[i];
        // The library takes the data as writable, but only reads it.
        if (TIFFWriteRawStrip(out, strip + plane * perplane, const_cast<uint8_t *>(bytes.data()),
                              static_cast<tmsize_t>(bytes.size())) < 0)
            return false;
    }
    return true;
}

// Writes a band's strips in order, from the band's own memory; false when
// the library refuses one or a write fails.
bool writeband(TIFF *out, outfile &file, const outputplan &plan, uint32_t firststrip,
               const std::vector<std::vector<uint8_t>> &strips) {
    file.lend(true);
    const bool written = writestrips(out, plan, firststrip, strips);
    return file.lend(false) && written;
}

// The bands in flight between the workers and the writer.
class schedule {
public:
    schedule(uint32_t bands, uint32_t window)
        : bands_(bands), window_(window), slots_(window), done_(window, UINT32_MAX) {}

    // The next band to make, or false when there is none or the run stops.
    bool take(uint32_t &band) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return stop_ || taken_ >= bands_ || taken_ < written_ + window_; });
        if (stop_ || taken_ >= bands_)
            return false;
        band = taken_++;
        return true;
    }

    void finish(uint32_t band, bandresult result) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[band % window_] = std::move(result);
        done_[band % window_] = band;
        ready_.notify_all();
    }

    bandresult collect(uint32_t band) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return done_[band % window_] == band; });
        return std::move(slots_[band % window_]);
    }

    // Hands a written band's memory back for a later band, and makes room.
    void release(uint32_t band, bandresult spent) {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(spent));
        written_ = band + 1;
        room_.notify_all();
    }

    bandresult spare() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty())
            return {};
        bandresult r = std::move(spare_.back());
        spare_.pop_back();
        return r;
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        room_.notify_all();
    }

private:
    const uint32_t bands_, window_;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::vector<bandresult> slots_, spare_;
    std::vector<uint32_t> done_;
    uint32_t taken_ = 0, written_ = 0;
    bool stop_ = false;
};

}  // namespace

uint32_t bandrows(const outputplan &plan, uint32_t inputblockrows) {
    const uint64_t rps = std::max<uint32_t>(plan.rowsperstrip, 1);
    const uint64_t strip = std::max<uint64_t>(stripsize(plan.width, rps, plan.planes), 1);
    const uint64_t bytesperrow = std::max<uint64_t>(strip / rps, 1);
    uint64_t rows = mul(rps, std::max<uint64_t>(1, (add(bandtarget, strip) - 1) / strip));
    // Rounded up to whole blocks of the input, where they are small enough.
    const uint64_t unit = std::lcm(rps, uint64_t{std::max<uint32_t>(inputblockrows, 1)});
    if (rows % unit != 0 && mul(unit, bytesperrow) <= bandceiling)
        rows = (rows / unit + 1) * unit;
    const uint64_t length = std::max<uint32_t>(plan.length, 1);
    rows = std::min(rows, (length + rps - 1) / rps * rps);
    return static_cast<uint32_t>(std::min(rows, UINT32_MAX / rps * rps));
}

int runpipeline(const pipelineinput &input, const char *outname, const outputplan &plan,
                TIFF *out, outfile &file, progress &shown) {
    if (plan.length == 0)
        return status_ok;
    const uint32_t perband = plan.bandrows / plan.rowsperstrip;
    const uint32_t strips = (plan.length + plan.rowsperstrip - 1) / plan.rowsperstrip;
    const uint32_t bands = (strips + perband - 1) / perband;
    auto stripsof = [&](uint32_t band) {
        return std::min(perband, strips - band * perband);
    };

    if (plan.threads <= 1) {
        worker w(input, outname, plan);
        const int status = w.setup();
        if (status != status_ok)
            return status;
        bandresult r;
        for (uint32_t band = 0; band < bands; band++) {
            r = w.make(band * perband, stripsof(band), std::move(r));
            if (r.status != status_ok)
                return r.status;
            if (!writeband(out, file, plan, band * perband, r.strips))
                return status_badoutput;
            shown.update(std::min(plan.length, (band + 1) * plan.bandrows));
        }
        return status_ok;
    }

    // The codecs allocate and free their working memory for every strip;
    // served by mmap, each time is a system call and fresh pages, which
    // serialises the threads. From the heap, it is reused.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    schedule work(bands, plan.threads + 2);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < plan.threads; t++)
        threads.emplace_back([&] {
            worker w(input, outname, plan);
            const int ready = w.setup();
            for (uint32_t band; work.take(band);) {
                bandresult r;
                r.status = ready;
                if (ready == status_ok)
                    r = w.make(band * perband, stripsof(band), work.spare());
                work.finish(band, std::move(r));
            }
        });
    int status = status_ok;
    for (uint32_t band = 0; band < bands && status == status_ok; band++) {
        bandresult r = work.collect(band);
        status = r.status;
        if (status == status_ok && !writeband(out, file, plan, band * perband, r.strips))
            status = status_badoutput;
        work.release(band, std::move(r));
        shown.update(std::min(plan.length, (band + 1) * plan.bandrows));
    }
    work.stop();
    for (std::thread &t : threads)
        t.join();
    return status;
}

}  // namespace quorbel
