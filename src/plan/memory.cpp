#include "memory.h"

#include <algorithm>

#include "codecs.h"
#include "lzmaencoder.h"
#include "masksizes.h"
#include "outputformat.h"
#include "processmemory.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr uint64_t minrawbuffer = 8 * 1024;  // the library's smallest encode buffer
constexpr uint64_t encodersperworker = 2;    // for full strips and the last, shorter one
// libjpeg keeps a progressive stream's coefficients, about 2 bytes a
// pixel, for the whole block it decodes.
constexpr uint64_t jpegbytesperpixel = 2;
// The LZMA decoder keeps a dictionary of up to 8 MiB.
constexpr uint64_t lzmadecoder = 9 * mib;
// zlib's deflate state at its default level, which the mask image's
// encoders keep.
constexpr uint64_t deflateencoder = 300 * 1024;

// libjpeg optimises each block's Huffman tables from its coefficients,
// which it keeps whole for the second pass: 2 bytes a sample, the block
// padded to 16 pixels a side; 1.5 samples a pixel in YCbCr at 2 by 2
// subsampling, 3 in RGB, 1 in a plane of its own. In bytes a pixel, twice
// that: 3, 6 and 2.
uint64_t jpegencoder(const outputplan &p) {
    const uint64_t perpixel = p.planes > 1 ? 2 : p.opts.photometric == PHOTOMETRIC_YCBCR ? 3 : 6;
    return mul(mul(ceildiv(p.blockwidth(), 16) * 16, ceildiv(p.blockrows, 16) * 16), perpixel);
}

// The state the codec's encoder keeps from block to block (codecs.h).
uint64_t encoderstate(const outputplan &p) {
    const codec &c = codecof(p.opts.compression);
    switch (c.sizing) {
    case encodersizing::dictionary:  // what liblzma gives for the options of the block
        return lzmaencodermemory(p.blockbytes(p.blockrows));
    case encodersizing::coefficients:
        return jpegencoder(p);
    case encodersizing::cost:
        break;
    }
    const encodercost &cost = p.opts.lossless ? c.lossless : c.encoder;
    return add(mul(mul(p.blockwidth(), p.blockrows), cost.perpixel), cost.fixed);
}

uint16_t inputcompression(TIFF *in) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
    return compression;
}

// The input handle: the fields and block tables the library loads, the
// read-ahead, the reader's own buffers, the stored block the library
// reads whole and what its decoder keeps beside it.
uint64_t inputneeds(TIFF *in, const outputplan &p) {
    const inputlayout &l = p.input;
    uint64_t bytes = add(p.inputfile.fieldbytes, mul(l.blocks, memorytableentry));
    bytes = add(bytes, add(p.inputfile.readbuffer, l.readerbytes()));
    bytes = add(bytes, p.largestblock);
    const uint16_t compression = inputcompression(in);
    if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) {
        const uint64_t blockwidth = l.tiled ? l.tilewidth : l.width;
        bytes = add(bytes, mul(mul(blockwidth, l.blockrows), jpegbytesperpixel));
    }
    if (compression == COMPRESSION_LZMA)
        bytes = add(bytes, lzmadecoder);
    if (p.maskdirectory >= 0)
        bytes = add(bytes, maskspillbytes(p));
    return bytes;
}

// A band's blocks of the mask image at their worst.
uint64_t maskblocks(const outputplan &p) {
    const uint64_t rowbytes = maskblockrowbytes(p);
    return mul(mul(worstblock(COMPRESSION_ADOBE_DEFLATE, rowbytes, p.blockrows), p.bandblocks),
               p.tilesacross);
}

// One band: its indices, and its strips at the most the codec can make.
uint64_t bandneeds(const outputplan &p) {
    const uint64_t strip = p.raw ? p.blockbytes(p.blockrows)
                                 : worstblock(p.opts.compression, p.rowbytes, p.blockrows);
    uint64_t bytes =
        add(p.bandindexbytes(), mul(mul(mul(strip, p.bandblocks), p.tilesacross), p.planes));
    if (p.maskbits)  // the input mask's rows
        bytes = add(bytes, mul(std::min<uint64_t>(p.bandrows(), p.length), p.maskrowbytes));
    return p.maskimage ? add(bytes, maskblocks(p)) : bytes;
}

// A worker's mask image: a block to encode from, and its two encoders.
uint64_t maskworkerneeds(const outputplan &p) {
    if (!p.maskimage)
        return 0;
    const uint64_t block = maskblockbytes(p);
    return add(block, mul(add(std::max(block, minrawbuffer), deflateencoder), encodersperworker));
}

// One worker: for a codec, a strip per plane to encode from, and each
// encoder's handle with its fields, its encode buffer and the predictor's
// copy of the strip, and the state of the encoder for full strips.
uint64_t workerneeds(const outputplan &p) {
    if (p.raw)
        return maskworkerneeds(p);
    const uint64_t strip = p.blockbytes(p.blockrows);
    uint64_t encoder = add(p.carriedfields, std::max(strip, minrawbuffer));
    if (p.opts.predictor != 0)
        encoder = add(encoder, strip);
    const uint64_t handles = mul(encoder, encodersperworker);
    return add(add(add(mul(strip, p.planes), handles), encoderstate(p)), maskworkerneeds(p));
}

// The output's tables, a block: the library's in memory, and the arrays in
// the file's form that it encodes and decodes as it writes them or reads
// them back, twice as wide in BigTIFF.
uint64_t outputtableentry(const outputplan &p) {
    return memorytableentry + (p.bigtiff ? 2 : 1) * filetableentry;
}

}  // namespace

memoryneeds estimatememory(TIFF *in, const outputplan &p) {
    memoryneeds m;
    m.input = inputneeds(in, p);
    m.bands = mul(bandneeds(p), p.inflight);
    // One worker also encodes the image's last, shorter strip, with an
    // encoder of its own.
    m.workers = add(mul(workerneeds(p), p.threads), p.raw ? 0 : encoderstate(p));
    // The workers and the reader are threads of their own, beside the
    // calling thread, which the process's own figure counts.
    if (p.threads > 1)
        m.workers = add(m.workers, mul(p.threads + 1, threadbytes));
    const uint64_t tables = mul(mul(p.blocksperplane(), p.planes), outputtableentry(p));
    m.output = add(add(p.carriedfields, tables), writebuffersize);
    if (p.maskimage)  // the output's tables of its blocks; its spool's list is held
        m.output = add(m.output, mul(p.blocksperplane(), outputtableentry(p)));
    m.held = p.threads > 1 ? add(p.held, p.heldthreaded) : p.held;
    m.process = processbytes();
    return m;
}

}  // namespace quorbel
