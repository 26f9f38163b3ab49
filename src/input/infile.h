// The input file: opened once, by its name, and read through a large
// buffer by the one libtiff handle on it (the library reads each strip or
// scanline with a seek and a read of its own; reading ahead turns those
// into few large reads). A directory is read with a read-ahead of what it
// takes instead. The handle's messages are watched: an error the library
// reports while it decodes the image fails the run, even where the call
// that met it still handed back rows.
//
// The handle walks the main chain of directories once, forward, and
// keeps each one's place: a directory read again is reached by its
// offset, never by walking the chain from its head again.
#ifndef QUORBEL_INFILE_H
#define QUORBEL_INFILE_H

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks.h"
#include "clientfile.h"
#include "scratchfile.h"
#include "tiffhandle.h"

namespace quorbel {

class infile {
public:
    infile() = default;
    infile(const infile &) = delete;
    infile &operator=(const infile &) = delete;
    ~infile();

    // Opens `name`; false after a message when it cannot be opened. "-"
    // is standard input, held whole first since a TIFF is read with seeks,
    // in memory up to inputshare(memorylimit) (stdinput.h).
    bool openfile(const char *name, uint64_t memorylimit);
    // The bytes of the input held in memory, which the run's limit counts.
    uint64_t heldbytes() const { return held_; }
    // The limit to name to a run refused for needing `needed` bytes
    // (neededlimit, stdinput.h).
    uint64_t limitfor(uint64_t needed) const;

    // The bytes the fields of the file's first directory take, as listed
    // in the directory itself (what the library loads on opening it), or
    // nosize when the directory cannot be read.
    uint64_t fieldbytes();

    // Opens the TIFF handle on the file, no single allocation of the
    // library's above `maxalloc` bytes. Null on failure, which the
    // library reports.
    TIFF *openhandle(const char *name, uint64_t maxalloc);

    // From here on, any error the library reports about the handle is a
    // decoding failure.
    void startdecoding() { watch_.decoding = true; }
    // While muted, the library's messages about the handle are dropped and
    // its errors fail nothing: for directories read again that were read,
    // and reported on, once already.
    void mute(bool on) const { watch_.muted = on; }
    // The directories of the main chain read so far, in order: the first
    // when the handle opened, then one more for each readnext. Each was
    // read once with its messages.
    tdir_t directories() const { return static_cast<tdir_t>(chain_.size()); }
    // Reads the directory after the last one read, with its messages, and
    // makes it current. False when the last one read ends the chain or the
    // next cannot be read (the library says why).
    bool readnext(TIFF *in);
    // What directory `number`'s fields take (as fieldbytes), and whether
    // it is a reduced image or a mask (belongstopage).
    uint64_t fieldbytesof(tdir_t number) const { return chain_[number].fieldbytes; }
    bool belongs(tdir_t number) const { return chain_[number].belongs; }
    // The pages in the chain after directory `number`, the last one read:
    // the directories that belong to no page (as belongstopage), counted
    // from their entries alone, none of them loaded, as far as the chain
    // can be followed and its tables fit the file once.
    uint64_t pagesafter(tdir_t number);
    // The end of the directories after `page` that belong to it: the next
    // page's directory, or directories() when none was read.
    tdir_t pageend(tdir_t page) const;
    // Makes directory `number` of `in`, the handle on this file, current
    // again, muted, reaching it by its offset; false when it cannot be
    // read or was never read.
    bool revisit(TIFF *in, tdir_t number) const;
    bool decodefailed() const { return watch_.failed; }

    // The bytes of the read-ahead, once the handle is open.
    uint64_t readbuffer() const { return capacity_; }

    // The file as the library sees it (see openclient).
    tmsize_t readbytes(void *data, tmsize_t size);
    tmsize_t writebytes(const void *data, tmsize_t size);
    toff_t seek(toff_t offset, int whence) { return seekto(position_, size_, offset, whence); }
    uint64_t filesize() const { return size_; }

    // The library's messages about the handle, and what reads it got.
    struct watch {
        bool decoding = false;
        bool failed = false;
        bool muted = false;
        // While holding, errors wait in `held`, to be printed or to give
        // way to the tool's own account of what is wrong with the file.
        bool holding = false;
        std::vector<std::string> held;
        // A read of the library's ran into the end of the file since this
        // was last cleared.
        bool shortread = false;
    };

private:
    // A directory of the main chain as it was read.
    struct directory {
        uint64_t offset;
        uint64_t next;        // the next one's offset, as measured here
        uint64_t readahead;   // what it takes: its entries and its fields
        uint64_t fieldbytes;  // nosize when not measured
        bool belongs;
    };
    tmsize_t read(uint8_t *data, size_t size);
    directoryextent measure(uint64_t diroffset);
    // The first directory's extent, measured once: the fields' check and
    // the handle's opening both ask for it.
    const directoryextent &first();
    // Stops holding the library's errors: after a read of directory
    // `number` (1 for the first) that `succeeded`, or failed, at `extent`.
    // A failure whose cause the tool can tell (a file that is no TIFF, or
    // that ends early) is told in one line of its own, instead of the
    // library's; else the library's errors come out as they were.
    void release(const char *name, tdir_t number, const directoryextent &extent, bool succeeded);
    // Whether it was told.
    bool explainrefusal(const char *name, tdir_t number, const directoryextent &extent,
                        bool shortread);
    // Records the handle's current directory as the chain's next one.
    void record(TIFF *in, const directoryextent &extent);
    // The read-ahead while a directory of `extent` is read.
    size_t directoryreadahead(const directoryextent &extent) const;

    uniquefd fd_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    uint64_t held_ = 0;
    bool spooled_ = false;  // standard input or a pipe, held whole
    // Not zero-filled: its pages are touched only as far as reads fill it.
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    mutable size_t readahead_ = 0;  // the bytes a read that misses the buffer fills
    uint64_t bufferstart_ = 0;      // file offset of buffer_[0]
    size_t buffered_ = 0;           // valid bytes in buffer_
    mutable watch watch_;           // the library's handlers write it, through any path
    std::vector<directory> chain_;
    directoryextent first_{};
    bool measuredfirst_ = false;
    // The handle's current directory in chain_; unknown after a read that
    // failed. Moves with the handle, through any path.
    static constexpr tdir_t unknown = static_cast<tdir_t>(-1);
    mutable tdir_t current_ = unknown;
    openoptions options_;
};

}  // namespace quorbel

#endif
