/*
 * Turns a band's indices into finished blocks: strips made here, tiles through tiles_, and the
 * mask image through masks_. A whole band comes in through make(), a share of one through
 * makepart(), and both run inside guarded(), which turns a refused allocation into a status.
 * setup() must succeed first. The scratch buffers and encoders are the worker's own, so several
 * workers can run at once, but one worker serves one thread at a time.
 */
#include "worker.h"

#include <algorithm>
#include <new>

#include "messages.h"
#include "pixels.h"
#include "timeline.h"

namespace quorbel {

int worker::setup(TIFF *in, const char *inname, const char *outname) {
    // The pointer alone is kept, for the message in guarded(), so the name must outlive the
    // worker.
    inname_ = inname;
    if (plan_.maskimage && !masks_.setup(in, outname))
        return status_badoutput;
    if (plan_.tiled)
        return tiles_.setup(in, outname);
    if (plan_.raw)
        return status_ok;  // uncompressed strips are expanded straight into the band
    const uint32_t lastrows = plan_.lastblockrows();
    const uint8_t *notables = nullptr;
    const outputfields full{&plan_.opts,     plan_.width, plan_.blockrows,
                            plan_.blockrows, notables,    0};
    const outputfields last{&plan_.opts, plan_.width, lastrows, lastrows, notables, 0};
    // An encoder is opened for one strip height. With 1000 rows in strips of 64, the last strip
    // has 40 and needs last_; when the heights agree, last_ stays unopened and makestrip() does
    // not choose it.
    if (!full_.open(in, outname, plan_.bigtiff, full) ||
        (lastrows != plan_.blockrows && !last_.open(in, outname, plan_.bigtiff, last)))
        return failwith(status_badoutput, outname, msg_refused);
    return status_ok;
}

// Catches a refused allocation and nothing else; in a worker thread, other exceptions go on to the
// guard around workerloop's body, which stops the run.
template <typename function>
int worker::guarded(function body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        report(inname_, msg_memory);
        return status_badinput;
    }
}

// Writes b.status without a lock, so the calling thread must have the band to itself.
void worker::make(band &b) {
    b.status = guarded([&] { return makeband(b); });
}

// The status is returned rather than stored, since other workers may be making parts of the same
// band; schedule::made() records it under the lock.
int worker::makepart(band &b, uint32_t part) {
    return guarded([&] {
        if (plan_.bandparts() == 1)
            return makeband(b);
        const uint32_t run = plan_.tilesperpart();
        // With 10 tiles across in runs of 4, parts 0 to 2 start at tiles 0, 4 and 8, the last cut
        // off at 10. Part 3 would start at 12, past the row, and so stands for the mask image.
        const uint32_t first = part * run;
        if (first >= plan_.tilesacross)
            return masks_.make(b);
        const uint32_t end = std::min(first + run, plan_.tilesacross);
        for (uint32_t c = first; c < end; c++) {
            const int status = tiles_.make(b, c);
            if (status != status_ok)
                return status;
        }
        return status_ok;
    });
}

int worker::makeband(band &b) {
    const int status = makeimage(b);
    return status == status_ok && plan_.maskimage ? masks_.make(b) : status;
}

int worker::makeimage(band &b) {
    if (plan_.tiled)
        return tiles_.make(b);
    const uint32_t strips = plan_.blocksdownof(b.number);
    // The resize is possible here because strips are made by one worker for the whole band; tiles
    // made in parts have their room from readband().
    b.blocks.resize(size_t{strips} * plan_.planes);
    for (uint32_t s = 0; s < strips; s++) {
        const int status = makestrip(b, s, &b.blocks[size_t{s} * plan_.planes]);
        if (status != status_ok)
            return status;
    }
    return status_ok;
}

// Strip `strip` of the band, each plane's bytes into `planes`.
int worker::makestrip(const band &b, uint32_t strip, std::vector<uint8_t> *planes) {
    const uint32_t first = strip * plan_.blockrows;  // within the band
    // In a band of 100 rows with strips of 32, strip 3 starts at row 96 and has 4 rows.
    const uint32_t rows = std::min(plan_.blockrows, plan_.rowsof(b.number) - first);
    const size_t rowbytes = plan_.rowbytes;
    uint8_t *target[maxplanes];
    for (int p = 0; p < plan_.planes; p++) {
        // The strip buffers are made at the first strip, in the worker's
        // own thread: made in setup, every worker's pages were filled in
        // turn by the calling thread before the first band.
        std::vector<uint8_t> &buffer = plan_.raw ? planes[p] : scratch_[p];
        // A raw buffer is itself the block, so it has the strip's exact size. Scratch is sized
        // once for a full strip, and a shorter one uses only its start.
        if (plan_.raw)
            buffer.resize(rowbytes * rows);
        else if (buffer.empty())
            buffer.resize(static_cast<size_t>(plan_.blockbytes(plan_.blockrows)));
        target[p] = buffer.data();
    }
    const size_t indexrow = plan_.input.indexrowbytes;
    {
        const timed expanding(timeline::expand);
        for (uint32_t i = 0; i < rows; i++) {
            const uint8_t *indices = b.indices.data() + (first + i) * indexrow;
            const uint8_t *maskbits =
                b.mask.empty() ? nullptr : b.mask.data() + (first + i) * plan_.maskrowbytes;
            uint8_t *at[maxplanes];
            for (int p = 0; p < plan_.planes; p++)
                at[p] = target[p] + i * rowbytes;
            expandpixels(plan_, pal_, indices, maskbits, plan_.width, at);
        }
    }
    const tmsize_t bytes = static_cast<tmsize_t>(rowbytes * rows);
    for (int p = 0; p < plan_.planes; p++) {
        if (plan_.raw) {
            if (plan_.reversebits)
                TIFFReverseBits(planes[p].data(), bytes);
        } else {
            const timed encoding(timeline::encode);
            // The height picks the encoder, matching how setup() opened them.
            blockencoder &e = rows == plan_.blockrows ? full_ : last_;
            if (!e.encode(p, target[p], bytes, planes[p]))
                return status_badoutput;
        }
    }
    return status_ok;
}

}  // namespace quorbel
