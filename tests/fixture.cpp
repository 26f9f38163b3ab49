#include "fixture.h"

#include <stdexcept>

namespace fixture {

colormap wide() {
    colormap m;
    for (int i = 0; i < 256; i++) {
        m.red.push_back(static_cast<uint16_t>(i * 257));
        m.green.push_back(static_cast<uint16_t>((255 - i) * 257 + (i % 7)));
        m.blue.push_back(static_cast<uint16_t>(((i * 37) % 255) * 257 + 200));
    }
    m.blue[255] = 65535;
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

std::vector<uint8_t> indices(const image &img) {
    if (img.fill >= 0)
        return {};
    if (!img.pixels.empty())
        return img.pixels;
    std::vector<uint8_t> p(size_t{img.width} * img.length);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(i * 53 + i / img.width);
    if (!p.empty()) {
        p.front() = 0;
        p.back() = 255;
    }
    return p;
}

std::vector<uint8_t> expected(const image &img, const colormap &map) {
    std::vector<uint8_t> rgb;
    for (uint8_t i : indices(img)) {
        rgb.push_back(static_cast<uint8_t>(map.red[i] & 0xFF));
        rgb.push_back(static_cast<uint8_t>(map.green[i] & 0xFF));
        rgb.push_back(static_cast<uint8_t>(map.blue[i] & 0xFF));
    }
    return rgb;
}

namespace {

void fail(const std::string &what) { throw std::runtime_error("fixture: " + what); }

// Pixels packed at the image's bits per sample and samples per pixel; only
// 8-bit single-sample images carry the real indices.
std::vector<uint8_t> rowbytes(const image &img, const std::vector<uint8_t> &pix, uint32_t row,
                              tmsize_t size) {
    std::vector<uint8_t> out(static_cast<size_t>(size), 0);
    if (img.fill >= 0)
        std::fill(out.begin(), out.end(), static_cast<uint8_t>(img.fill));
    else if (img.bitspersample == 8)
        for (uint32_t x = 0; x < img.width; x++)
            out[size_t{x} * img.samplesperpixel] = pix[size_t{row} * img.width + x];
    return out;
}

void writestrips(TIFF *tif, const image &img, const std::vector<uint8_t> &pix) {
    const tmsize_t rowsize = TIFFScanlineSize(tif);
    uint32_t rowsperstrip = 0;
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

void writetiles(TIFF *tif, const image &img, const std::vector<uint8_t> &pix) {
    std::vector<uint8_t> tile(size_t{img.tilewidth} * img.tilelength);
    for (uint32_t ty = 0; ty < img.length; ty += img.tilelength)
        for (uint32_t tx = 0; tx < img.width; tx += img.tilewidth) {
            std::fill(tile.begin(), tile.end(), 0);
            for (uint32_t y = 0; y < img.tilelength && ty + y < img.length; y++)
                for (uint32_t x = 0; x < img.tilewidth && tx + x < img.width; x++)
                    tile[size_t{y} * img.tilewidth + x] =
                        pix[size_t{ty + y} * img.width + tx + x];
            if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) < 0)
                fail("tile write");
        }
}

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
    if (img.predictor)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, img.predictor);
    if (img.hascolormap) {
        // The library wants 1 << bitspersample entries per table.
        size_t n = size_t{1} << img.bitspersample;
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
        if (!TIFFWriteDirectory(tif) || !TIFFSetDirectory(tif, 0))
            fail("early directory");
    }
    const auto pix = indices(img);
    if (img.tilewidth)
        writetiles(tif, img, pix);
    else
        writestrips(tif, img, pix);
}

}  // namespace

void write(const std::string &path, const image &img) {
    const std::string mode = std::string("w") + (img.bigtiff ? "8" : "") + (img.bigendian ? "b" : "l");
    TIFF *tif = TIFFOpen(path.c_str(), mode.c_str());
    if (!tif)
        fail("cannot create " + path);
    for (int page = 0; page < img.pages; page++) {
        writepage(tif, img);
        if (img.directoryfirst && !TIFFForceStrileArrayWriting(tif))
            fail("strile arrays");
        if (!TIFFWriteDirectory(tif)) {
            TIFFClose(tif);
            fail("directory");
        }
    }
    TIFFClose(tif);
}

}  // namespace fixture
