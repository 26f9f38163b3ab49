#include "infile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "blocks.h"
#include "inputlayout.h"
#include "messages.h"
#include "signature.h"
#include "sizes.h"
#include "stdinput.h"
#include "wholeio.h"

namespace quorbel {

namespace {

// Reads this large go straight to the caller, past the buffer.
constexpr size_t directread = 64 * 1024;
// The most directories whose pages are counted, far more than any scan
// holds: a bound on the time and memory a hostile chain takes.
constexpr size_t maxcounted = 65536;
// The read-ahead for a directory that cannot be measured.
constexpr uint64_t directorypage = 4096;
// The library's errors held at most while a directory is read.
constexpr size_t maxheld = 64;

const char *nameof(TIFF *tif) { return tif ? TIFFFileName(tif) : nullptr; }

// Prints a message of the library's, naming the file; nothing is thrown
// back into it.
void pass(TIFF *tif, bool warning, const char *module, const char *format, va_list ap) {
    try {
        emitlibrary(warning, nameof(tif), module, format, ap);
    } catch (...) {
    }
}

int watcherror(TIFF *tif, void *data, const char *module, const char *format, va_list ap) {
    infile::watch *w = static_cast<infile::watch *>(data);
    if (w->muted)
        return 1;
    if (w->decoding)
        w->failed = true;
    // A file that gives more errors than are held gets them as they come.
    if (w->holding && w->held.size() >= maxheld) {
        try {
            for (const std::string &text : w->held)
                emit(text);
        } catch (...) {
        }
        w->held.clear();
        w->holding = false;
    }
    if (!w->holding) {
        pass(tif, false, module, format, ap);
        return 1;
    }
    try {
        w->held.push_back(librarytext(false, nameof(tif), module, format, ap));
    } catch (...) {
    }
    return 1;
}

// libjpeg reports corrupt or cut data only as a warning, and fills the
// rest of the block with grey: while the image is decoded, that is a
// failure too. Stray bytes between its markers lose nothing.
bool jpegdataloss(const char *module, const char *format, va_list ap) {
    if (!module || std::strcmp(module, "JPEGLib") != 0)
        return false;
    va_list copy;
    va_copy(copy, ap);
    char text[256];
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    return std::strstr(text, "extraneous bytes") == nullptr;
}

int watchwarning(TIFF *tif, void *data, const char *module, const char *format, va_list ap) {
    infile::watch *w = static_cast<infile::watch *>(data);
    if (w->muted)
        return 1;
    if (w->decoding && jpegdataloss(module, format, ap))
        w->failed = true;
    pass(tif, true, module, format, ap);
    return 1;
}

}  // namespace

infile::~infile() = default;

bool infile::openfile(const char *name, uint64_t memorylimit) {
    const bool standard = std::strcmp(name, "-") == 0;
    fd_ = uniquefd(standard ? spoolstandardinput(inputshare(memorylimit), &held_)
                            : ::open(name, O_RDONLY | O_CLOEXEC));
    spooled_ = standard;
    if (standard && !fd_)
        return false;
    struct stat st;
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
        emitf(msg_cannotopen, name, std::strerror(errno));
        return false;
    }
    // A pipe given by name (as <(...) and /dev/stdin give) has no seeks: it
    // is held whole first, as standard input is. A device is read as it
    // is, so that /dev/zero ends at its header rather than never.
    if (!standard && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        uniquefd held(spoolinput(fd_.get(), name, inputshare(memorylimit), &held_));
        spooled_ = true;
        fd_ = std::move(held);  // the pipe's descriptor closes with `held`
        if (!fd_ || ::fstat(fd_.get(), &st) != 0)
            return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

directoryextent infile::measure(uint64_t diroffset) {
    return measuredirectory(
        [this](uint64_t offset, void *data, size_t size) {
            return readupto(fd_.get(), static_cast<uint8_t *>(data), size, offset) ==
                   static_cast<ssize_t>(size);
        },
        size_, diroffset);
}

uint64_t infile::limitfor(uint64_t needed) const {
    return spooled_ && held_ == 0 ? neededlimit(needed, size_) : needed;
}

const directoryextent &infile::first() {
    if (!measuredfirst_) {
        first_ = measure(0);
        measuredfirst_ = true;
    }
    return first_;
}

uint64_t infile::fieldbytes() { return first().fieldbytes; }

size_t infile::directoryreadahead(const directoryextent &extent) const {
    // A directory's values mostly follow its entries; those that do not
    // are read on their own. One it cannot measure gets a small page.
    const uint64_t takes = extent.fieldbytes == nosize ? directorypage
                                                       : add(extent.tablebytes, extent.fieldbytes);
    return static_cast<size_t>(std::clamp<uint64_t>(takes, 1, capacity_));
}

void infile::record(TIFF *in, const directoryextent &extent) {
    current_ = static_cast<tdir_t>(chain_.size());
    chain_.push_back({TIFFCurrentDirOffset(in), extent.next, directoryreadahead(extent),
                      extent.fieldbytes, belongstopage(in)});
}

TIFF *infile::openhandle(const char *name, uint64_t maxalloc) {
    // No larger than the file, which a small input makes a small buffer.
    capacity_ = static_cast<size_t>(std::max<uint64_t>(std::min(readbuffersize, size_), 1));
    buffer_.reset(new uint8_t[capacity_]);
    options_ = makeoptions(maxalloc, false);
    if (options_) {
        TIFFOpenOptionsSetErrorHandlerExtR(options_.get(), watcherror, &watch_);
        TIFFOpenOptionsSetWarningHandlerExtR(options_.get(), watchwarning, &watch_);
    }
    const directoryextent first = this->first();
    readahead_ = directoryreadahead(first);
    watch_.shortread = false;
    watch_.holding = true;
    TIFF *in = openclient(name, "r", this, options_.get());
    readahead_ = capacity_;
    release(name, 1, first, in != nullptr);
    if (in)
        record(in, first);
    return in;
}

void infile::release(const char *name, tdir_t number, const directoryextent &extent,
                     bool succeeded) {
    watch_.holding = false;
    std::vector<std::string> held;
    held.swap(watch_.held);
    const bool shortread = std::exchange(watch_.shortread, false);
    if (!succeeded && explainrefusal(name, number, extent, shortread))
        return;
    for (const std::string &text : held)
        emit(text);
}

bool infile::explainrefusal(const char *name, tdir_t number, const directoryextent &extent,
                            bool shortread) {
    uint8_t head[signaturebytes];
    const ssize_t got = readupto(fd_.get(), head, sizeof head, 0);
    if (got <= 0)
        return false;  // the library says it cannot read the header
    const size_t n = static_cast<size_t>(got);
    if (!couldbetiff(head, n)) {
        const char *kind = seemsto(head, n);
        if (kind)
            report(name, msg_nottiff, kind);
        else
            report(name, msg_nottiffheader);
        return true;
    }
    if (n < tiffheaderbytes(head, n))
        return report(name, msg_endsinheader), true;
    if (extent.offset == 0 || !shortread)
        return false;
    report(name, extent.counted ? msg_endsindirectory : msg_endsbeforedirectory, unsigned{number});
    return true;
}

bool infile::readnext(TIFF *in) {
    if (chain_.empty() || !revisit(in, static_cast<tdir_t>(chain_.size() - 1)) ||
        TIFFLastDirectory(in))
        return false;
    const uint64_t expected = chain_.back().next;
    // Offset 0 would measure the first directory.
    directoryextent next = expected != 0 ? measure(expected) : directoryextent{};
    readahead_ = directoryreadahead(next);
    watch_.shortread = false;
    watch_.holding = true;
    const bool read = TIFFReadDirectory(in) != 0;
    readahead_ = capacity_;
    current_ = unknown;
    release(TIFFFileName(in), static_cast<tdir_t>(chain_.size() + 1), next, read);
    if (!read)
        return false;
    // The library's own offset is the one kept, measured afresh where it
    // differs from the one found here.
    if (TIFFCurrentDirOffset(in) != expected)
        next = measure(TIFFCurrentDirOffset(in));
    record(in, next);
    return true;
}

uint64_t infile::pagesafter(tdir_t number) {
    // A directory met before (a loop), tables that add up past the file's
    // size, or more directories than are counted end the count: a sound
    // file has none of them.
    std::unordered_set<uint64_t> seen;
    for (const directory &d : chain_)
        seen.insert(d.offset);
    uint64_t pages = 0, tables = 0;
    for (uint64_t at = chain_[number].next;
         at != 0 && seen.size() < maxcounted && seen.insert(at).second;) {
        const directoryextent next = measure(at);
        tables = add(tables, next.tablebytes);
        if (next.fieldbytes == nosize || tables > size_)
            break;
        pages += belongstopage(next.subfiletype) ? 0 : 1;
        at = next.next;
    }
    return pages;
}

tdir_t infile::pageend(tdir_t page) const {
    tdir_t end = std::min<tdir_t>(page + 1, directories());
    while (end < chain_.size() && chain_[end].belongs)
        end++;
    return end;
}

bool infile::revisit(TIFF *in, tdir_t number) const {
    if (number >= chain_.size())
        return false;
    if (current_ == number && TIFFCurrentDirectory(in) == number)
        return true;
    mute(true);
    readahead_ = static_cast<size_t>(chain_[number].readahead);
    const bool moved = TIFFSetSubDirectory(in, chain_[number].offset) != 0;
    readahead_ = capacity_;
    mute(false);
    current_ = moved ? number : unknown;
    return moved;
}

tmsize_t infile::read(uint8_t *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (position_ >= bufferstart_ && position_ < bufferstart_ + buffered_) {
            const size_t at = static_cast<size_t>(position_ - bufferstart_);
            const size_t n = std::min(size - done, buffered_ - at);
            std::memcpy(data + done, buffer_.get() + at, n);
            done += n;
            position_ += n;
            continue;
        }
        // Large reads go straight to the caller; small ones fill the buffer.
        if (size - done >= std::min(readahead_, directread)) {
            const ssize_t n = readupto(fd_.get(), data + done, size - done, position_);
            if (n < 0)
                return -1;
            done += static_cast<size_t>(n);
            position_ += static_cast<uint64_t>(n);
            break;
        }
        const ssize_t n = readupto(fd_.get(), buffer_.get(), readahead_, position_);
        if (n < 0)
            return -1;
        bufferstart_ = position_;
        buffered_ = static_cast<size_t>(n);
        if (n == 0)
            break;
    }
    if (done < size)
        watch_.shortread = true;
    return static_cast<tmsize_t>(done);
}

tmsize_t infile::readbytes(void *data, tmsize_t size) {
    return read(static_cast<uint8_t *>(data), static_cast<size_t>(size));
}

tmsize_t infile::writebytes(const void *, tmsize_t) { return -1; }

}  // namespace quorbel
