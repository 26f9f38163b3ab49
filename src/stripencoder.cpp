/*
 * Encodes single strips in memory through a TIFF handle whose file is a set of callbacks: what the
 * library writes during encode lands in the caller's vector, and everything else is dropped. The
 * file is no more than a position and a size, kept so that the offset the library records for a
 * strip can be checked against the bytes caught. open must succeed before encode is called.
 */
#include "stripencoder.h"

#include <algorithm>
#include <cstring>

namespace quorbel {

namespace {

stripencoder *self(thandle_t h) { return static_cast<stripencoder *>(h); }

}  // namespace

bool stripencoder::open(TIFF *in, const char *outname, const outputplan &plan, uint32_t rows) {
    const openoptions quiet = makeoptions(UINT64_MAX, true);
    handle_.reset(TIFFClientOpenExt(outname, plan.bigtiff ? "w8" : "w", this, readproc,
                                    writeproc, seekproc, closeproc, sizeproc, mapproc,
                                    unmapproc, quiet.get()));
    if (!handle_)
        return false;
    // The handle's image is one strip high, so in encode a strip's number is simply its plane's.
    outputplan strip = plan;
    strip.length = rows;
    strip.rowsperstrip = rows;
    return applyplan(in, handle_.get(), outname, strip);
}

bool stripencoder::encode(int plane, uint8_t *data, tmsize_t size, std::vector<uint8_t> &out) {
    out.clear();
    pending_ = &out;
    contiguous_ = true;
    base_ = 0;
    const uint32_t strip = static_cast<uint32_t>(plane);
    const bool written = TIFFWriteEncodedStrip(handle_.get(), strip, data, size) >= 0;
    // Cleared so that later header or directory writes cannot reach a vector the caller may have
    // destroyed.
    pending_ = nullptr;
    // The strip must be exactly the bytes kept.
    return written && contiguous_ && TIFFGetStrileOffset(handle_.get(), strip) == base_ &&
           TIFFGetStrileByteCount(handle_.get(), strip) == out.size();
}

tmsize_t stripencoder::readproc(thandle_t, void *, tmsize_t) { return 0; }

tmsize_t stripencoder::writeproc(thandle_t h, void *data, tmsize_t size) {
    stripencoder *e = self(h);
    if (size < 0)
        return -1;
    if (e->pending_) {
        // The first write fixes where the strip starts, and each later one must carry on where the
        // last ended. With base_ 8 and 100 bytes kept, a write at 108 passes, while one at 50
        // clears contiguous_ and makes encode fail.
        if (e->pending_->empty())
            e->base_ = e->position_;
        else if (e->position_ != e->base_ + e->pending_->size())
            e->contiguous_ = false;
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        e->pending_->insert(e->pending_->end(), bytes, bytes + size);
    }
    // Outside a strip (the header, the directory at close): dropped.
    e->position_ += static_cast<uint64_t>(size);
    e->size_ = std::max(e->size_, e->position_);
    return size;
}

toff_t stripencoder::seekproc(thandle_t h, toff_t offset, int whence) {
    stripencoder *e = self(h);
    switch (whence) {
    case SEEK_SET: e->position_ = offset; break;
    // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps back to the
    // right position.
    case SEEK_CUR: e->position_ += offset; break;
    case SEEK_END: e->position_ = e->size_ + offset; break;
    default: return static_cast<toff_t>(-1);
    }
    return e->position_;
}

int stripencoder::closeproc(thandle_t) { return 0; }

toff_t stripencoder::sizeproc(thandle_t h) { return self(h)->size_; }

// 0 says that the file cannot be mapped.
int stripencoder::mapproc(thandle_t, void **, toff_t *) { return 0; }

void stripencoder::unmapproc(thandle_t, void *, toff_t) {}

}  // namespace quorbel
