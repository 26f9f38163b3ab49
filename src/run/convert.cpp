#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <new>
#include <vector>

#include "allocator.h"
#include "codectrial.h"
#include "destination.h"
#include "fieldinfo.h"
#include "infile.h"
#include "messages.h"
#include "notdirectory.h"
#include "outfile.h"
#include "pages.h"
#include "plan.h"
#include "processmemory.h"
#include "scratchfile.h"
#include "signature.h"
#include "sizes.h"
#include "tiffhandle.h"
#include "timeline.h"
#include "wholeio.h"

namespace quorbel {

namespace {

// Whether `outname` (standard output for "-") exists and is the very file
// `inname` names, through whatever links.
bool samefile(const char *inname, const char *outname) {
    struct stat in, out;
    const int found = isstandardoutput(outname) ? fstat(STDOUT_FILENO, &out) : stat(outname, &out);
    return std::strcmp(inname, "-") != 0 && stat(inname, &in) == 0 && found == 0 &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// What a file takes while it is planned, beside the process's own: its
// fields and tables as the library loads them (the values as read, and the
// tables again at 64 bits an entry, at most twice their 32 bits in the
// file), its read-ahead, and the codec tried on its scratch images.
uint64_t planningbytes(uint64_t fieldbytes, const infile &file) {
    return add(add(mul(fieldbytes, 3), file.heldbytes()),
               add(add(readbuffersize, trialbytes), processbytes()));
}

// Whether `name` is a file that begins as a TIFF or a BigTIFF does.
bool beginsastiff(const char *name) {
    const uniquefd fd(::open(name, O_RDONLY | O_CLOEXEC));
    uint8_t head[4];
    return fd.get() >= 0 && readupto(fd.get(), head, sizeof head, 0) == sizeof head &&
           couldbetiff(head, sizeof head);
}

// A missing input beside an output name that is an existing TIFF: the
// names were most likely given the wrong way round, which the message
// says. False when it is not so.
bool swappednames(const char *pathname, const char *rawname) {
    struct stat st;
    if (std::strcmp(pathname, "-") == 0 || isstandardoutput(rawname) ||
        ::stat(pathname, &st) == 0 || errno != ENOENT || !beginsastiff(rawname))
        return false;
    emitf(msg_swappednames, pathname, std::strerror(ENOENT), rawname);
    return true;
}

// Opens the input once: its fields are counted against the limit before
// the library loads them. `rawname`, the output's name as given, is
// looked at on a missing input of a single run (null for none). At
// `gate`, it waits until what planning takes is free.
TIFF *openinput(infile &file, const char *pathname, const char *inname, const char *rawname,
                const settings &opts, admission *gate, uint64_t &fieldbytes) {
    if (rawname && swappednames(pathname, rawname))
        return nullptr;
    if (!file.openfile(pathname, opts.memorylimit))
        return nullptr;
    fieldbytes = file.fieldbytes();
    if (checkfields(file, inname, fieldbytes, opts.memorylimit) != status_ok)
        return nullptr;
    if (fieldbytes == nosize)
        fieldbytes = 0;  // the library says what is wrong with the file
    if (gate)
        gate->planning(planningbytes(fieldbytes, file));
    return file.openhandle(inname, opts.memorylimit);
}

// Makes the whole output into `target`, ready to be put in place. What it
// holds is released when it returns, before the output takes its name.
// `inname` and `outname` name the files in messages; `pathname` and
// `rawname` are as given.
int produce(const char *pathname, const char *inname, const char *rawname, const char *outname,
            const settings &opts, outfile &target, admission *gate, directorysyncs *owed) {
    const long long opening = timelinenow();
    std::optional<timed> closing;  // destroyed last: times the handles' closing too
    if (!notadirectory(pathname))
        return status_badinput;
    infile file;  // outlives the handle that reads through it
    uint64_t fieldbytes = 0;
    // A run of many files names outputs of its own, which may exist.
    tiffhandle in(
        openinput(file, pathname, inname, gate ? nullptr : rawname, opts, gate, fieldbytes));
    if (!in)
        return status_badinput;
    const pagerun run{in.get(), &file, inname, outname, &opts, gate != nullptr};
    std::vector<page> pages;
    const int found = findpages(run, fieldbytes, pages);
    if (found != status_ok)
        return found;
    // Writing the input's own name would replace it while it is read.
    if (samefile(pathname, rawname))
        return failwith(status_badoutput, inname, msg_samefile);
    bool bigtiff = false;
    const int planned = planpages(run, pages, bigtiff);
    if (planned != status_ok)
        return planned;
    if (gate) {
        unsigned threads = 1;
        uint64_t memory = 0;
        pagesneeds(pages, threads, memory);
        gate->enter(threads, memory);
    }

    const openoptions options = makeoptions(opts.memorylimit, false);
    tiffhandle out(target.open(rawname, opts.sync, bigtiff ? "w8" : "w", options.get(), owed));
    if (!out)
        return status_badoutput;
    record(timeline::open, opening);
    const int status = writepages(run, pages, out.get(), target);
    closing.emplace(timeline::close);
    if (status == status_badoutput)
        target.explain();
    if (status != status_ok)
        return status;
    // TIFFClose reports nothing, so the flush is where a late write fails;
    // then what is still buffered must reach the file, under its name.
    if (!TIFFFlush(out.get())) {
        target.explain();
        return status_badoutput;
    }
    return status_ok;
}

// The run proper, waiting at `gate` when there is one.
int convertwith(const char *pathname, const char *outname, const settings &opts, admission *gate,
                directorysyncs *owed) {
    // What messages call the input: standard input by that name.
    const char *inname = std::strcmp(pathname, "-") == 0 ? "standard input" : pathname;
    try {
        outfile target;  // outlives the handle that writes through it
        int status =
            produce(pathname, inname, outname, outputlabel(outname), opts, target, gate, owed);
        const long long finishing = timelinenow();
        if (status == status_ok && !target.finish())
            status = status_badoutput;
        record(timeline::close, finishing);
        return status;
    } catch (const std::bad_alloc &) {
        return failwith(status_badinput, inname, msg_nomemory);
    }
}

}  // namespace

void prepareconversion(const settings &opts) {
    setallocator();
    setwarnings(!opts.quiet);
    registerfields();
    installlibraryhandlers();
}

int convertfile(const char *inname, const char *outname, const settings &opts, admission &gate,
                directorysyncs &owed) {
    return convertwith(inname, outname, opts, &gate, &owed);
}

int convert(const char *pathname, const char *outname, settings opts) {
    // An output in place is complete, since outputs are put in place whole;
    // the input itself is not one, and fails as without -n.
    if (opts.skipexisting && outputexists(outname) && !samefile(pathname, outname))
        return status_ok;
    // Refused before anything is read or made.
    if (isterminal(outname)) {
        emit(msg_terminal);
        return status_badoutput;
    }
    prepareconversion(opts);
    const int status = convertwith(pathname, outname, opts, nullptr, nullptr);
    writetimeline();
    return status;
}

}  // namespace quorbel
