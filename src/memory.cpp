#include "memory.h"

#include <algorithm>

#include "outputformat.h"
#include "sizes.h"

namespace quorbel {

namespace {

constexpr uint64_t minrawbuffer = 8 * 1024;  // the library's smallest encode buffer
constexpr uint64_t encodersperworker = 2;    // for full strips and the last, shorter one
// libjpeg keeps a progressive stream's coefficients, about 2 bytes a
// pixel, for the whole block it decodes.
constexpr uint64_t jpegbytesperpixel = 2;

bool decodesjpeg(TIFF *in) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
    return compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
}

// The input handle: the fields and block tables the library loads, the
// read-ahead, the reader's own buffers, the stored block the library
// reads whole and what its decoder keeps beside it.
uint64_t inputneeds(TIFF *in, const outputplan &p) {
    const inputlayout &l = p.input;
    uint64_t bytes = add(p.inputfields, mul(l.blocks, memorytableentry));
    bytes = add(bytes, add(readbuffersize, l.readerbytes()));
    bytes = add(bytes, p.largestblock);
    if (decodesjpeg(in)) {
        const uint64_t blockwidth = l.tiled ? l.tilewidth : l.width;
        bytes = add(bytes, mul(mul(blockwidth, l.blockrows), jpegbytesperpixel));
    }
    return bytes;
}

// One band: its indices, and its strips at the most the codec can make.
uint64_t bandneeds(const outputplan &p) {
    const uint64_t strip = p.raw ? p.stripbytes(p.striprows)
                                 : worststrip(p.opts.compression, p.rowbytes, p.striprows);
    return add(p.bandindexbytes(),
               mul(mul(mul(strip, p.bandstrips), p.tilesacross), p.planes));
}

// One worker: for a codec, a strip per plane to encode from, and each
// encoder's handle with its fields, its encode buffer and the predictor's
// copy of the strip.
uint64_t workerneeds(const outputplan &p) {
    if (p.raw)
        return 0;
    const uint64_t strip = p.stripbytes(p.striprows);
    uint64_t encoder = add(p.carriedfields, std::max(strip, minrawbuffer));
    if (p.opts.predictor != 0)
        encoder = add(encoder, strip);
    return add(mul(strip, p.planes), mul(encoder, encodersperworker));
}

}  // namespace

memoryneeds estimatememory(TIFF *in, const outputplan &p) {
    memoryneeds m;
    m.input = inputneeds(in, p);
    m.bands = mul(bandneeds(p), p.inflight);
    m.workers = mul(workerneeds(p), p.threads);
    const uint64_t tables = mul(mul(p.blocksperplane(), p.planes), memorytableentry);
    m.output = add(add(p.carriedfields, tables), writebuffersize);
    return m;
}

}  // namespace quorbel
