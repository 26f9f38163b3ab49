#include "blockencoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "messages.h"

namespace quorbel {

bool blockencoder::open(TIFF *in, const char *outname, bool bigtiff, const outputfields &fields) {
    const openoptions quiet = makeoptions(UINT64_MAX, true);
    handle_.reset(openclient(outname, bigtiff ? "w8" : "w", this, quiet.get()));
    if (!handle_ || !setoutputfields(in, handle_.get(), fields))
        return false;
    // The image's own Compression decides, not the run's -c: a mask image
    // is Deflate whatever the main image is.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(handle_.get(), TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_LZMA)
        setuplzma();
    return true;
}

// The rows of a block, and the predictor's distance between samples, as
// the library would difference them.
void blockencoder::setuplzma() {
    TIFF *tif = handle_.get();
    const bool tiled = TIFFIsTiled(tif);
    uint16_t predictor = PREDICTOR_NONE, planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    differencing_ = predictor == PREDICTOR_HORIZONTAL;
    rowbytes_ = static_cast<size_t>(tiled ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif));
    stride_ = planar == PLANARCONFIG_CONTIG ? samples : 1;
    lzma_ = std::make_unique<lzmaencoder>(tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
}

bool blockencoder::encodelzma(uint8_t *data, tmsize_t size, std::vector<uint8_t> &out) {
    const size_t bytes = static_cast<size_t>(size);
    if (differencing_)
        differencerows(data, bytes, rowbytes_, stride_);
    if (lzma_->encode(data, bytes, out))
        return true;
    return report(TIFFFileName(handle_.get()), msg_refused);
}

bool blockencoder::encode(uint32_t block, uint8_t *data, tmsize_t size, std::vector<uint8_t> &out) {
    if (lzma_)
        return encodelzma(data, size, out);
    out.clear();
    pending_ = &out;
    contiguous_ = true;
    base_ = 0;
    const bool written = (TIFFIsTiled(handle_.get())
                              ? TIFFWriteEncodedTile(handle_.get(), block, data, size)
                              : TIFFWriteEncodedStrip(handle_.get(), block, data, size)) >= 0;
    pending_ = nullptr;
    // Memory refused inside the library's call is thrown only once it has
    // returned.
    if (nomemory_) {
        nomemory_ = false;
        throw std::bad_alloc();
    }
    if (!written)
        return false;  // the library said why
    // The block must be exactly the bytes kept.
    if (contiguous_ && TIFFGetStrileOffset(handle_.get(), block) == base_ &&
        TIFFGetStrileByteCount(handle_.get(), block) == out.size())
        return true;
    return report(TIFFFileName(handle_.get()), msg_refused);
}

tmsize_t blockencoder::readbytes(void *, tmsize_t) { return 0; }

tmsize_t blockencoder::writebytes(const void *data, tmsize_t size) noexcept {
    if (pending_) {
        if (pending_->empty())
            base_ = position_;
        else if (position_ != base_ + pending_->size())
            contiguous_ = false;
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        try {
            pending_->insert(pending_->end(), bytes, bytes + size);
        } catch (const std::bad_alloc &) {
            nomemory_ = true;
            return -1;
        }
    }
    // Outside a strip (the header, the directory at close): dropped.
    position_ += static_cast<uint64_t>(size);
    size_ = std::max(size_, position_);
    return size;
}

}  // namespace quorbel
