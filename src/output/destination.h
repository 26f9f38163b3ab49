// Where the output is written, and how it takes the output's name once
// everything has been written. One file holds the whole output until the
// run has succeeded; until then the output's name is left as it was.
//
// - A regular file, new or existing, is written into a file without a
//   name in its directory (O_TMPFILE), so that nothing of it outlives the
//   process, however it ends, and linked under the output's name when
//   complete. An existing file is replaced atomically: the new one is
//   linked under a temporary name beside it (".NAME.quorbel-XXXXXX", the
//   name cut short where it would not fit), which is renamed over it. A
//   replaced file's permissions, owner and group are kept.
// - Where the file system cannot make a file without a name (or /proc is
//   not there to name it by), the temporary name is made at once and
//   written into, and renamed over the output: a SIGKILL then leaves it.
// - Where the rename cannot do what a plain create would (a directory the
//   user cannot write, an output that is a mount point, a temporary name
//   that does not fit, an owner that cannot be kept), the output is made
//   in a temporary file without a name (beside it where possible, else in
//   TMPDIR) and copied over the existing file, which keeps its inode,
//   once the conversion has succeeded. Room for it is claimed first, so
//   that a full disk leaves the file as it was; where that room does not
//   hold (see copyroom) the run warns before it copies.
// - Unless told not to (durable false), the file's data is synced before
//   it takes the name, and the directory after the name is given, so that
//   after a power cut the name holds the old file whole or the new one
//   whole; the copy over a file is synced before the run succeeds.
// - "-" is standard output: the output is made in a temporary file without
//   a name in TMPDIR and copied to standard output once it is complete.
//   So is anything else that is not a regular file (a device such as
//   /dev/null, a pipe given by name), which the library could not read
//   back: it is opened at once and gets the output once it is complete.
//   Neither is synced: what they are is not the tool's to make durable.
// - A symbolic link, dangling or not, is followed: the file it names is
//   written, as a plain create would.
#ifndef QUORBEL_DESTINATION_H
#define QUORBEL_DESTINATION_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "cleanup.h"
#include "directorysyncs.h"
#include "scratchfile.h"

namespace quorbel {

// Whether `name` as the output's name means standard output.
bool isstandardoutput(const char *name);

// Whether the output called `name` is there already (-n): a file of any
// kind but a folder that its name leads to, through links; standard
// output never is.
bool outputexists(const char *name);

// The process's file creation mask (umask), as it was when first asked
// for: ask first while the process has one thread (a run of several files
// does before its threads start), since reading it sets it for a moment.
mode_t creationmask();

// How messages name the output called `name`.
const char *outputlabel(const char *name);

// Whether the output called `name` is standard output on a terminal,
// where a TIFF is of no use to anyone and can upset the terminal.
bool isterminal(const char *name);

// How a copy over an existing file stands against a full disk, from what is
// known before it starts.
enum class copyroom {
    claimed,      // the new size's room is held, so the copy cannot run out
    refused,      // there is no room: the run fails, the file as it was
    unclaimed,    // the file system cannot hold room (no fallocate)
    copyonwrite,  // the file system writes every changed block anew
    shared,       // the file shares blocks that the file system cannot give
                  // it a copy of, so rewriting them takes new ones
};

// From fallocate's errno for the new size (0 when it held the room), the
// file system's type (statfs's f_type) and whether the file still shares a
// block with another (a reflink copy, a snapshot).
copyroom roomforcopy(int claimerror, uint32_t filesystem, bool sharesblocks);

class destination {
public:
    destination() = default;
    destination(const destination &) = delete;
    destination &operator=(const destination &) = delete;
    ~destination() { discard(); }

    // Makes the file the output is written into; false, with a message,
    // when a plain create of `name` would fail, or the file cannot be
    // made. `durable`: sync what is put in place (see above); where `owed`
    // is given, the directory's sync is left to it (directorysyncs.h).
    bool open(const char *name, bool durable, directorysyncs *owed = nullptr);

    // The file to write into, seekable and readable.
    int fd() const { return fd_.get(); }
    // Whether fd() itself is synced as the output is put in place: not
    // when the output is copied from it, nor without `durable`.
    bool syncsfile() const {
        return durable_ && (route_ == route::link || route_ == route::rename);
    }

    // After all `size` bytes have been written into fd(): puts them in the
    // output's place. False, with a message, when that fails; only a
    // failure while copying over an existing file leaves it changed, and
    // the message says so. On success, in a process with the signal
    // handlers, the ending signals stay blocked: the run has succeeded.
    bool commit(uint64_t size);

    // Gives up the output: nothing the run made is left.
    void discard();

    // The directory of the unnamed temporary file written into, where the
    // output is made away from its name (standard output, a device, a copy
    // over); empty otherwise.
    const std::string &scratchdir() const { return scratchdir_; }

private:
    // link: a file without a name beside the output, linked under it;
    // rename: a named temporary file beside it, renamed over it;
    // copy: copied over it; stream: copied to standard output or a device.
    enum class route { link, rename, copy, stream };

    bool openstream(const char *name);
    bool openbeside(const std::string &dir, const std::string &base);
    bool openunnamedbeside(const std::string &dir, int &err);
    bool opennamed(int &err);
    bool openanonymous(const std::string &dir);
    bool opendirectory(const std::string &dir);
    bool keepowner(uid_t uid, gid_t gid);
    bool becomecopy();
    bool openexisting();
    bool commitlink(uint64_t size);
    bool commitrename(uint64_t size);
    bool copyinstead(uint64_t size, heldsignals &held);
    bool commitcopy(uint64_t size, heldsignals &held);
    bool commitstream(uint64_t size);
    bool linktemporary();
    bool syncfile(int fd);
    bool syncdirectory();
    bool failed(int err);
    void warnofcopy(copyroom room, int claimerror) const;
    bool closefile();
    void forgettemporary();

    route route_ = route::stream;
    const char *name_ = "";
    bool durable_ = true;
    directorysyncs *owed_ = nullptr;
    std::string target_;      // the path the output takes, links followed
    std::string temporary_;   // the named temporary file, while it exists
    std::string pattern_;     // ".NAME.quorbel-XXXXXX" beside target_, or empty
    std::string scratchdir_;  // of the unnamed temporary file, if one
    bool exists_ = false;     // target_ names an existing regular file
    mode_t mode_ = 0;         // a renamed file's permissions
    uniquefd fd_;             // the file written
    uniquefd targetfd_;       // the existing file a copy goes over, or the
                              // device or pipe a stream goes to
    std::string directory_;   // target_'s directory, synced once it changes
};

}  // namespace quorbel

#endif
