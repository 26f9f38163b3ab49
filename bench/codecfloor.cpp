// The floor under uncompressed output: libtiff writing the image already
// expanded to RGB, in the same process. codecfloor reads an 8-bit palette
// TIFF of one sample (any strips libtiff decodes) and expands it into
// memory, timed apart; then times only the making of the output: creating
// the file, writing it through libtiff uncompressed with the fields the
// tool writes (RGB, 8 bits, ROWS rows a strip, the given planar
// configuration, the planes of each strip in turn as the tool lays them
// out), closing it and, with `sync`, syncing the file before it closes and
// its directory after, as the tool syncs its output. Each strip goes to
// libtiff as it is (TIFFWriteRawStrip, as the tool writes its strips),
// since an uncompressed strip's encoding is its bytes. A 16-bit colour map
// is narrowed as the tool narrows it (each entry / 257), so the output is
// the tool's to the byte.
//
// The I/O under libtiff is `gathered` unless said: the strips, which stay
// in memory, are handed to the system in writes of about 1 MiB with no
// copy (pwritev), the least a program can pay for these bytes; `fd` is
// libtiff's own descriptor I/O (TIFFFdOpen), a seek and a write a strip.
//
// It prints the seconds of the timed part, then those of the read and
// expansion:
//
//     codecfloor INPUT contig|separate ROWS sync|no-sync OUTPUT [gathered|fd]
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using timer = std::chrono::steady_clock;

double since(timer::time_point start) {
    return std::chrono::duration<double>(timer::now() - start).count();
}

struct image {
    uint32_t width = 0, length = 0;
    bool separate = false;
    std::vector<uint8_t> pixels;  // RGB interleaved, or three whole planes

    size_t planebytes() const { return size_t{width} * length; }
};

// The colour map as 8-bit levels: a map of 16-bit entries narrowed, one
// whose entries all fit in 8 bits taken as it is.
void levels(TIFF *in, uint8_t table[256][3]) {
    uint16_t *red, *green, *blue;
    TIFFGetField(in, TIFFTAG_COLORMAP, &red, &green, &blue);
    bool wide = false;
    for (int i = 0; i < 256; i++)
        wide = wide || red[i] > 255 || green[i] > 255 || blue[i] > 255;
    const unsigned divisor = wide ? 257 : 1;
    for (int i = 0; i < 256; i++) {
        table[i][0] = static_cast<uint8_t>(red[i] / divisor);
        table[i][1] = static_cast<uint8_t>(green[i] / divisor);
        table[i][2] = static_cast<uint8_t>(blue[i] / divisor);
    }
}

// Every strip decoded and expanded, one lookup a pixel; false when the
// file is not a striped 8-bit palette image of one sample.
bool readexpanded(const char *path, image &img) {
    TIFF *in = TIFFOpen(path, "r");
    if (!in)
        return false;
    uint16_t photometric = 0, bits = 0, samples = 0;
    uint32_t rows = 0;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &img.width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &img.length);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rows);
    if (TIFFIsTiled(in) || photometric != PHOTOMETRIC_PALETTE || bits != 8 || samples != 1 ||
        img.width == 0 || img.length == 0) {
        TIFFClose(in);
        return false;
    }
    uint8_t table[256][3];
    levels(in, table);
    const size_t plane = img.planebytes();
    img.pixels.resize(3 * plane);
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(in)));
    bool ok = true;
    for (uint32_t s = 0; ok && s < TIFFNumberOfStrips(in); s++) {
        const tmsize_t got = TIFFReadEncodedStrip(in, s, strip.data(), -1);
        const size_t first = size_t{s} * rows * img.width;
        ok = got >= 0 && first + static_cast<size_t>(got) <= plane;
        for (size_t i = 0; ok && i < static_cast<size_t>(got); i++) {
            const uint8_t *rgb = table[strip[i]];
            if (img.separate) {
                img.pixels[first + i] = rgb[0];
                img.pixels[plane + first + i] = rgb[1];
                img.pixels[2 * plane + first + i] = rgb[2];
            } else {
                std::memcpy(&img.pixels[3 * (first + i)], rgb, 3);
            }
        }
    }
    TIFFClose(in);
    return ok;
}

bool setfields(TIFF *out, const image &img, uint32_t rows) {
    return TIFFSetField(out, TIFFTAG_IMAGEWIDTH, img.width) &&
           TIFFSetField(out, TIFFTAG_IMAGELENGTH, img.length) &&
           TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
           TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
           TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3) &&
           TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8) &&
           TIFFSetField(out, TIFFTAG_PLANARCONFIG,
                        img.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
           TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
}

// Each strip of rows, its planes in turn when they are separate.
bool writestrips(TIFF *out, const image &img, uint32_t rows) {
    const uint32_t strips = (img.length + rows - 1) / rows;
    const size_t plane = img.planebytes();
    const size_t samples = img.separate ? 1 : 3;
    const size_t rowbytes = samples * img.width;
    for (uint32_t s = 0; s < strips; s++) {
        const uint32_t height = s + 1 < strips ? rows : img.length - s * rows;
        const size_t offset = size_t{s} * rows * rowbytes;
        const tmsize_t bytes = static_cast<tmsize_t>(height * rowbytes);
        for (uint32_t p = 0; p < (img.separate ? 3u : 1u); p++) {
            uint8_t *at = const_cast<uint8_t *>(img.pixels.data()) + p * plane + offset;
            if (TIFFWriteRawStrip(out, p * strips + s, at, bytes) != bytes)
                return false;
        }
    }
    return true;
}

// The file under a client handle: writes from the image's memory are
// gathered, without a copy, into pwritev calls of about 1 MiB; any other
// write (the header, the directory) flushes what is gathered and goes at
// once.
class gatherer {
public:
    gatherer(int fd, const std::vector<uint8_t> &pixels)
        : fd_(fd), first_(pixels.data()), last_(pixels.data() + pixels.size()) {}

    tmsize_t write(const void *data, tmsize_t size) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        const size_t n = static_cast<size_t>(size);
        const bool lent = bytes >= first_ && bytes + n <= last_;
        if (!lent || position_ != from_ + gathered_)
            flush();
        if (lent) {
            if (pending_.empty())
                from_ = position_;
            pending_.push_back({const_cast<uint8_t *>(bytes), n});
            gathered_ += n;
            if (gathered_ >= gatherbytes || pending_.size() == IOV_MAX)
                flush();
        } else {
            for (size_t done = 0; !failed_ && done < n;) {
                const ssize_t wrote =
                    pwrite(fd_, bytes + done, n - done, static_cast<off_t>(position_ + done));
                failed_ = wrote <= 0;
                done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
            }
        }
        position_ += n;
        size_ = std::max(size_, position_);
        return failed_ ? -1 : size;
    }

    toff_t seek(toff_t offset, int whence) {
        if (whence == SEEK_SET)
            position_ = offset;
        else if (whence == SEEK_CUR)
            position_ += offset;
        else if (whence == SEEK_END)
            position_ = size_ + offset;
        return position_;
    }

    toff_t size() const { return size_; }

    // What is gathered, written; false when a write failed, now or before.
    bool flush() {
        for (size_t i = 0; !failed_ && i < pending_.size();) {
            const int count = static_cast<int>(pending_.size() - i);
            const ssize_t wrote = pwritev(fd_, &pending_[i], count, static_cast<off_t>(from_));
            failed_ = wrote <= 0;
            from_ += wrote > 0 ? static_cast<uint64_t>(wrote) : 0;
            for (size_t left = wrote > 0 ? static_cast<size_t>(wrote) : 0; left > 0;) {
                const size_t taken = std::min(left, pending_[i].iov_len);
                pending_[i].iov_base = static_cast<uint8_t *>(pending_[i].iov_base) + taken;
                pending_[i].iov_len -= taken;
                left -= taken;
                i += pending_[i].iov_len == 0;
            }
        }
        pending_.clear();
        gathered_ = 0;
        return !failed_;
    }

private:
    static constexpr size_t gatherbytes = 1 << 20;

    int fd_;
    const uint8_t *first_, *last_;
    std::vector<iovec> pending_;
    uint64_t from_ = 0, gathered_ = 0, position_ = 0, size_ = 0;
    bool failed_ = false;
};

TIFF *opengathered(const char *path, gatherer *file) {
    return TIFFClientOpen(
        path, "w", file, [](thandle_t, void *, tmsize_t) { return tmsize_t{-1}; },
        [](thandle_t h, void *data, tmsize_t size) {
            return static_cast<gatherer *>(h)->write(data, size);
        },
        [](thandle_t h, toff_t offset, int whence) {
            return static_cast<gatherer *>(h)->seek(offset, whence);
        },
        [](thandle_t) { return 0; }, [](thandle_t h) { return static_cast<gatherer *>(h)->size(); },
        [](thandle_t, void **, toff_t *) { return 0; }, [](thandle_t, void *, toff_t) {});
}

bool syncdirectory(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

// The timed part: the output made, written, synced when `durable`, closed.
bool writeimage(const image &img, uint32_t rows, bool durable, bool gather, const char *path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    gatherer file(fd, img.pixels);
    TIFF *out = gather ? opengathered(path, &file) : TIFFFdOpen(fd, path, "w");
    if (!out) {
        close(fd);
        return false;
    }
    bool ok = setfields(out, img, rows) && writestrips(out, img, rows) && TIFFFlush(out) &&
              file.flush();
    if (ok && durable)
        ok = fsync(fd) == 0;
    TIFFClose(out);  // closes fd when libtiff opened it on fd
    if (gather)
        ok = close(fd) == 0 && ok;
    return ok && (!durable || syncdirectory(path));
}

bool either(const char *word, const char *one, const char *other) {
    return !std::strcmp(word, one) || !std::strcmp(word, other);
}

}  // namespace

int main(int argc, char **argv) {
    const bool known = (argc == 6 || argc == 7) && either(argv[2], "contig", "separate") &&
                       either(argv[4], "sync", "no-sync") &&
                       (argc == 6 || either(argv[6], "gathered", "fd"));
    const long rows = known ? std::strtol(argv[3], nullptr, 10) : 0;
    if (rows <= 0) {
        std::fprintf(stderr, "usage: codecfloor INPUT contig|separate ROWS sync|no-sync OUTPUT "
                             "[gathered|fd]\n");
        return 2;
    }
    image img;
    img.separate = !std::strcmp(argv[2], "separate");
    const timer::time_point read = timer::now();
    if (!readexpanded(argv[1], img)) {
        std::fprintf(stderr, "codecfloor: %s: not a striped 8-bit palette image\n", argv[1]);
        return 1;
    }
    const double expanded = since(read);
    const uint32_t height = rows < img.length ? static_cast<uint32_t>(rows) : img.length;
    const bool durable = !std::strcmp(argv[4], "sync");
    const bool gather = argc == 6 || !std::strcmp(argv[6], "gathered");
    const timer::time_point start = timer::now();
    if (!writeimage(img, height, durable, gather, argv[5])) {
        std::fprintf(stderr, "codecfloor: %s: %s\n", argv[5], std::strerror(errno));
        return 1;
    }
    std::printf("%.4f %.4f\n", since(start), expanded);
    return 0;
}
