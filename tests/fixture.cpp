/*
 * Writes TIFF files from an image description through libtiff, and works out the RGB bytes a
 * correct conversion of them gives. Both sides take their pixels from the same deterministic index
 * function, so a file and its expected result agree without being stored. Writing opens the file,
 * then for each page sets the tags, writes strips or tiles and closes the directory. A second
 * group of functions edits the finished bytes directly, for files the library would not write
 * itself; it finds entries only in the first directory of a little-endian classic TIFF.
 */
#include "fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

// Needs at least one entry. What is added to each multiple of 257 stays below 257, so dividing by
// 257 gives the 8-bit value back: green at 1 is 254 * 257 + 1 = 65279, which divides to 254. Blue
// also depends on n / 256, so entry 256 (457) differs from entry 0 (200).
colormap wide(size_t entries) {
    colormap m;
    for (size_t n = 0; n < entries; n++) {
        const int i = static_cast<int>(n % 256);
        m.red.push_back(static_cast<uint16_t>(i * 257));
        m.green.push_back(static_cast<uint16_t>((255 - i) * 257 + (i % 7)));
        m.blue.push_back(
            static_cast<uint16_t>(((i * 37 + static_cast<int>(n / 256)) % 255) * 257 + 200));
    }
    // The formula for blue stops at 254 * 257 + 200 = 65478, so full intensity is set by hand, in
    // the last entry or in entry 255 of a longer map.
    m.blue[std::min<size_t>(255, entries - 1)] = 65535;
    return m;
}

colormap narrow() { return divided(wide()); }

colormap divided(const colormap &map) {
    colormap m = map;
    for (auto *t : {&m.red, &m.green, &m.blue})
        for (auto &v : *t)
            v = static_cast<uint16_t>(v / 257);
    return m;
}

// The steps and `noise` are divisors and must not be 0. With steps 4 and 2 and noise 7, the pixel
// at x = 7, y = 3 is 1 + 1, plus 1 because 21 divides by 7. Row 0 and column 0 always get that
// extra 1.
void fillbanded(image &img, uint32_t xstep, uint32_t ystep, uint32_t noise) {
    img.pixels.clear();
    img.pixels.reserve(size_t{img.width} * img.length);
    for (uint32_t y = 0; y < img.length; y++)
        for (uint32_t x = 0; x < img.width; x++)
            img.pixels.push_back(
                static_cast<uint16_t>((x / xstep + y / ystep + (x * y % noise == 0)) % 256));
}

// A fill wins over explicit pixels, and those over the computed pattern. A filled image has no
// known indices, so its expected RGB is empty too.
std::vector<uint16_t> indices(const image &img) {
    if (img.fill >= 0)
        return {};
    if (!img.pixels.empty())
        return img.pixels;
    const uint32_t mask = img.bitspersample >= 16 ? 0xFFFF : (1u << img.bitspersample) - 1;
    std::vector<uint16_t> p(size_t{img.width} * img.length);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = static_cast<uint16_t>((i * 53 + i / img.width + i * i * 40503) & mask);
    // The pattern need not reach both ends of the colormap, so the corners do. In an image of one
    // pixel the last assignment wins.
    if (!p.empty()) {
        p.front() = 0;
        p.back() = static_cast<uint16_t>(mask);
    }
    return p;
}

// Takes the low byte of each entry, so the map must already hold 8-bit values, as a divided one
// does: 65279 would give 255 here, not 254. Each index must lie within the map, as the lookup is
// unchecked.
std::vector<uint8_t> expected(const image &img, const colormap &map) {
    std::vector<uint8_t> rgb;
    for (uint16_t i : indices(img)) {
        rgb.push_back(static_cast<uint8_t>(map.red[i] & 0xFF));
        rgb.push_back(static_cast<uint8_t>(map.green[i] & 0xFF));
        rgb.push_back(static_cast<uint8_t>(map.blue[i] & 0xFF));
    }
    return rgb;
}

// Little-endian, read from the top byte down; at() throws past the end. The cast keeps a byte of
// 0x80 or more from being extended by its sign into the higher bits.
uint32_t get32(const std::string &bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(bytes.at(at + i));
    return v;
}

void put32(std::string &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++, value >>= 8)
        bytes.at(at + i) = static_cast<char>(value & 0xFF);
}

// An entry takes 12 bytes after the 2-byte count, so with the directory at 8, entry 2 is at 8 + 2
// + 24 = 34. The masks drop the bytes that follow the 16-bit count and tag. 0 means not found,
// since the file header is there.
size_t entryat(const std::string &bytes, uint16_t tag) {
    const size_t ifd = get32(bytes, 4);
    const uint32_t entries = get32(bytes, ifd) & 0xFFFF;
    for (uint32_t e = 0; e < entries; e++)
        if ((get32(bytes, ifd + 2 + 12 * size_t{e}) & 0xFFFF) == tag)
            return ifd + 2 + 12 * size_t{e};
    return 0;
}

namespace {

void fail(const std::string &what) { throw std::runtime_error("fixture: " + what); }

// `count` indices packed at `bits` bits, the first in the high bits, as
// the library stores them; 16-bit ones in the machine's order, which the
// library writes in the file's.
void pack(const uint16_t *indices, uint32_t count, int bits, int stride, uint8_t *out) {
    for (uint32_t x = 0; x < count; x++) {
        const uint16_t v = indices[x];
        if (bits == 16) {
            std::memcpy(out + 2 * size_t{x} * stride, &v, 2);
        } else if (bits == 8) {
            out[size_t{x} * stride] = static_cast<uint8_t>(v);
        } else {
            const size_t bit = size_t{x} * bits;
            // Ors into the byte, so the output must start as zeros and the index must fit in
            // `bits`, or it spills into its neighbour. At 2 bits, pixel 5 starts at bit 10: byte
            // 1, shifted left by 4.
            out[bit / 8] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
        }
    }
}

bool packable(int bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16; }

// Pixels packed at the image's bits per sample and samples per pixel; only
// single-sample images (and 8-bit ones with extra samples) carry the real
// indices.
std::vector<uint8_t> rowbytes(const image &img, const std::vector<uint16_t> &pix, uint32_t row,
                              tmsize_t size) {
    std::vector<uint8_t> out(static_cast<size_t>(size), 0);
    // Tested first because a filled image comes with an empty `pix`.
    if (img.fill >= 0)
        std::fill(out.begin(), out.end(), static_cast<uint8_t>(img.fill));
    else if (packable(img.bitspersample) && (img.samplesperpixel == 1 || img.bitspersample == 8))
        pack(pix.data() + size_t{row} * img.width, img.width, img.bitspersample,
             img.samplesperpixel, out.data());
    return out;
}

void writestrips(TIFF *tif, const image &img, const std::vector<uint16_t> &pix) {
    const tmsize_t rowsize = TIFFScanlineSize(tif);
    uint32_t rowsperstrip = 0;
    // Read back from the file, since the value may be the library's default and not the image's.
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
    for (uint32_t first = 0; first < img.length; first += rowsperstrip) {
        std::vector<uint8_t> strip;
        for (uint32_t row = first; row < img.length && row < first + rowsperstrip; row++) {
            auto bytes = rowbytes(img, pix, row, rowsize);
            strip.insert(strip.end(), bytes.begin(), bytes.end());
        }
        if (TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, first, 0), strip.data(),
                                  static_cast<tmsize_t>(strip.size())) < 0)
            fail("strip write");
    }
}

// Tiles take single-sample pixels from `pix`, so a tiled image cannot use a fill. Tiles at the
// right and bottom edges are padded with index 0: at width 40 and tile width 16, the third tile
// has 8 real columns.
void writetiles(TIFF *tif, const image &img, const std::vector<uint16_t> &pix) {
    const size_t tilerow = static_cast<size_t>(TIFFTileRowSize(tif));
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
    std::vector<uint16_t> row(img.tilewidth);
    for (uint32_t ty = 0; ty < img.length; ty += img.tilelength)
        for (uint32_t tx = 0; tx < img.width; tx += img.tilewidth) {
            std::fill(tile.begin(), tile.end(), 0);
            for (uint32_t y = 0; y < img.tilelength && ty + y < img.length; y++) {
                std::fill(row.begin(), row.end(), 0);
                for (uint32_t x = 0; x < img.tilewidth && tx + x < img.width; x++)
                    row[x] = pix[size_t{ty + y} * img.width + tx + x];
                pack(row.data(), img.tilewidth, img.bitspersample, 1, tile.data() + y * tilerow);
            }
            if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) < 0)
                fail("tile write");
        }
}

}  // namespace

void writepage(TIFF *tif, const image &img) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, img.bitspersample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, img.samplesperpixel);
    if (img.samplesperpixel > 1) {
        std::vector<uint16_t> extra(img.samplesperpixel - 1, EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extra.size(), extra.data());
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (img.hasphotometric)
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, img.photometric);
    if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, img.compression))
        fail("compression");
    // Must follow Compression: the codec set there is what makes the Predictor tag known to the
    // library.
    if (img.predictor)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, img.predictor);
    if (img.hascolormap) {
        // The library wants 1 << bitspersample entries per table.
        size_t n = size_t{1} << img.bitspersample;
        // Padded in a copy, because the library reads that many entries through bare pointers. A
        // map of 2 entries at 8 bits gets 254 zeros.
        colormap m = img.map;
        for (auto *t : {&m.red, &m.green, &m.blue})
            t->resize(std::max(n, t->size()));
        TIFFSetField(tif, TIFFTAG_COLORMAP, m.red.data(), m.green.data(), m.blue.data());
    }
    if (img.tilewidth) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, img.tilewidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, img.tilelength);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                     img.rowsperstrip ? img.rowsperstrip : TIFFDefaultStripSize(tif, 0));
    }
    if (img.fields)
        img.fields(tif);
    if (img.directoryfirst) {
        // The directory goes first and the pixels after it, so that cutting
        // the file short cuts into the pixels.
        TIFFDeferStrileArrayWriting(tif);
        TIFFWriteCheck(tif, img.tilewidth != 0, "fixture");
        // Goes back to directory 0, which is the page just written only when the image has a
        // single page.
        if (!TIFFWriteDirectory(tif) || !TIFFSetDirectory(tif, 0))
            fail("early directory");
    }
    const auto pix = indices(img);
    if (img.tilewidth)
        writetiles(tif, img, pix);
    else
        writestrips(tif, img, pix);
}

void write(const std::string &path, const image &img) {
    const std::string mode = std::string("w") + (img.bigtiff ? "8" : "") +
                             (img.bigendian ? "b" : "l");
    TIFF *tif = TIFFOpen(path.c_str(), mode.c_str());
    if (!tif)
        fail("cannot create " + path);
    for (int page = 0; page < img.pages; page++) {
        writepage(tif, img);
        // Fills in the strip or tile offsets and sizes that were deferred, which are known only
        // now that the pixels are written.
        if (img.directoryfirst && !TIFFForceStrileArrayWriting(tif))
            fail("strile arrays");
        if (!TIFFWriteDirectory(tif)) {
            TIFFClose(tif);
            fail("directory");
        }
    }
    TIFFClose(tif);
}

// The later entries and the next directory's offset move up by 12 bytes, and zeros fill the gap.
// The file keeps its length, so every offset stored in it still holds. With 10 entries at 8 the
// end is 134; dropping the one at 34 moves bytes 46 to 133. Without the tag nothing changes.
bool dropentry(std::string &bytes, uint16_t tag) {
    const size_t at = entryat(bytes, tag);
    if (at == 0)
        return false;
    const size_t ifd = get32(bytes, 4);
    const uint32_t entries = get32(bytes, ifd) & 0xFFFF;
    const size_t end = ifd + 2 + 12 * size_t{entries} + 4;  // with the next directory's offset
    bytes.replace(at, end - at, bytes.substr(at + 12, end - at - 12) + std::string(12, '\0'));
    bytes.at(ifd) = static_cast<char>((entries - 1) & 0xFF);
    bytes.at(ifd + 1) = static_cast<char>((entries - 1) >> 8);
    return true;
}

// The library's JPEG encoder refuses palette images, so the file is written as grayscale and
// relabelled afterwards. The image must be little-endian, not BigTIFF, and have a photometric tag.
void writejpegpalette(const std::string &path, image img) {
    img.compression = COMPRESSION_JPEG;
    img.photometric = PHOTOMETRIC_MINISBLACK;
    write(path, img);
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    f.close();
    const size_t at = entryat(bytes, TIFFTAG_PHOTOMETRIC);
    if (at == 0)
        fail("no photometric in " + path);
    // The value sits 8 bytes into the entry, after tag, type and count. Both photometric values
    // fit in the low byte, so the high one stays 0.
    bytes.at(at + 8) = PHOTOMETRIC_PALETTE;
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fixture
