#include "destination.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>

#include "cleanup.h"
#include "copyfile.h"
#include "messages.h"
#include "scratchfile.h"

namespace quorbel {

namespace {

constexpr const char *suffix = ".quorbel-XXXXXX";
constexpr size_t suffixlength = 15;
constexpr int maxlinks = 40;  // as the kernel follows

std::string directoryof(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The file a plain create of `name` would make or open: symbolic links
// followed, the last one even when what it names does not exist yet. 0 or
// ELOOP.
int followlinks(const std::string &name, std::string &target) {
    target = name;
    for (int hop = 0; hop <= maxlinks; hop++) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size())
            return 0;  // as good as a file; opening it gives the reason
        link.resize(static_cast<size_t>(n));
        target = link[0] == '/' ? link : directoryof(target) + link;
    }
    return ELOOP;
}

long namemax(const std::string &dir) {
    const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? n : NAME_MAX;
}

// ".BASE.quorbel-XXXXXX" in `dir`, BASE cut short (never inside a UTF-8
// character) so that the name fits the directory and the path fits
// PATH_MAX; empty when not even an empty BASE would fit.
std::string temporaryname(const std::string &dir, const std::string &base) {
    const long room = std::min<long>(namemax(dir) - 1 - suffixlength,
                                     PATH_MAX - 1 - static_cast<long>(dir.size()) - 1 -
                                         static_cast<long>(suffixlength));
    if (room < 0)
        return {};
    size_t keep = std::min(base.size(), static_cast<size_t>(room));
    while (keep > 0 && keep < base.size() &&
           (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
        keep--;
    return dir + "." + base.substr(0, keep) + suffix;
}

// Errors creating the temporary file beside the output that a plain
// create of an existing file would not meet.
bool besideonly(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG;
}

// Errors of the rename that a copy over the file does not meet: a mount
// point, another file system, a sticky directory.
bool renameonly(int err) {
    return err == EBUSY || err == EXDEV || err == EPERM || err == EACCES || err == EROFS;
}

// File systems that write every changed block of a file somewhere new, so
// that rewriting a file in place takes free room however much was claimed
// for it (statfs's f_type).
constexpr uint32_t copyonwritesystems[] = {
    0x9123683E,  // btrfs
    0xCA451A4E,  // bcachefs
    0x2FC12FC1,  // ZFS
    0x3434,      // NILFS2
};

uint32_t filesystemof(int fd) {
    struct statfs st;
    return ::fstatfs(fd, &st) == 0 ? static_cast<uint32_t>(st.f_type) : 0;
}

// Whether the file shares a block with another, as far as the file system
// tells (FIEMAP); false where it cannot tell.
bool sharesblocks(int fd) {
    constexpr uint32_t batch = 64;  // extents asked for at a time
    alignas(struct fiemap) unsigned char
        buffer[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)];
    auto *map = reinterpret_cast<struct fiemap *>(buffer);
    for (uint64_t start = 0;;) {
        std::memset(buffer, 0, sizeof buffer);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
            return false;
        for (uint32_t i = 0; i < map->fm_mapped_extents && i < batch; i++) {
            const struct fiemap_extent &extent = map->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED)
                return true;
            const uint64_t end = extent.fe_logical + extent.fe_length;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) || end <= start)
                return false;
            start = end;
        }
    }
}

int fallocated(int fd, int mode, uint64_t size) {
    if (size == 0)
        return 0;
    while (::fallocate(fd, mode, 0, static_cast<off_t>(size)) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

// Holds room for the first `size` bytes of the file without changing what
// it holds: the blocks it lacks, and, where the file system can (XFS), a
// copy of its own of each block it shares with another file (`existing`
// files only). 0, or fallocate's errno; `shared` tells whether blocks are
// still shared.
int claimroom(int fd, uint64_t size, bool existing, bool &shared) {
    const int claimed = fallocated(fd, FALLOC_FL_KEEP_SIZE, size);
    shared = existing && claimed == 0 && sharesblocks(fd);
    if (!shared)
        return claimed;
    const int unshared = fallocated(fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_UNSHARE_RANGE, size);
    shared = unshared != 0;
    return unshared == ENOSPC || unshared == EDQUOT ? unshared : 0;
}

// Errors of O_TMPFILE that say only that the file system (or the kernel)
// cannot make a file without a name.
bool nounnamedfiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// The name a descriptor is reached by, to link a file that has none.
std::string procpath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Links the open file `fd`, which has no name, as `name`, through /proc
// (a file without a name is made only where /proc is there). 0 or errno.
int linkunnamed(int fd, const std::string &name) {
    return ::linkat(AT_FDCWD, procpath(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
}

// `pattern` with its trailing XXXXXX made random.
std::string randomized(std::string pattern) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        uint64_t mix = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^
                       static_cast<uint64_t>(std::clock()) ^ reinterpret_cast<uintptr_t>(&mix);
        for (unsigned char &b : bytes)
            b = static_cast<unsigned char>(mix >>= 8);
    }
    for (size_t i = 0; i < sizeof bytes; i++)
        pattern[pattern.size() - sizeof bytes + i] = letters[bytes[i] % (sizeof letters - 1)];
    return pattern;
}

}  // namespace

mode_t creationmask() {
    // Read by setting it, and set back at once: two calls that no other
    // thread may come between, or it reads the 0 set for the reading and
    // leaves it for the rest of the process.
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

copyroom roomforcopy(int claimerror, uint32_t filesystem, bool sharesblocks) {
    if (claimerror == ENOSPC || claimerror == EDQUOT || claimerror == EFBIG)
        return copyroom::refused;
    if (claimerror != 0)
        return copyroom::unclaimed;
    for (uint32_t type : copyonwritesystems)
        if (filesystem == type)
            return copyroom::copyonwrite;
    return sharesblocks ? copyroom::shared : copyroom::claimed;
}

bool isstandardoutput(const char *name) { return std::strcmp(name, "-") == 0; }

bool outputexists(const char *name) {
    struct stat st;
    return !isstandardoutput(name) && ::stat(name, &st) == 0 && !S_ISDIR(st.st_mode);
}

const char *outputlabel(const char *name) {
    return isstandardoutput(name) ? "standard output" : name;
}

bool isterminal(const char *name) { return isstandardoutput(name) && ::isatty(STDOUT_FILENO); }

bool destination::open(const char *name, bool durable, directorysyncs *owed) {
    name_ = outputlabel(name);
    durable_ = durable;
    owed_ = owed;
    if (isstandardoutput(name)) {
        route_ = route::stream;
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            return reporterror(name_, msg_cannotcreate, EBADF);
        return openanonymous(temporarydirectory());
    }
    if (*name == '\0')
        return reporterror(name_, msg_cannotcreate, ENOENT);
    // Asked of the name itself, so that the kernel follows the links: a
    // link into /proc/self/fd names a pipe no path reaches.
    struct stat st;
    const bool found = ::stat(name, &st) == 0;
    if (found && !S_ISREG(st.st_mode))
        return openstream(name);
    if (const int err = followlinks(name, target_))
        return reporterror(name_, msg_cannotcreate, err);
    exists_ = found;  // the file the links name, a regular one
    // Replacing a file keeps its permissions and, as a plain create would,
    // needs leave to write it.
    if (exists_ && ::access(target_.c_str(), W_OK) != 0)
        return reporterror(name_, msg_cannotcreate, errno);
    if (exists_) {
        mode_ = st.st_mode & 0777;
    } else {
        mode_ = 0666 & ~creationmask();
    }
    const std::string dir = directoryof(target_);
    const std::string base = target_.substr(dir.size());
    if (static_cast<long>(base.size()) > namemax(dir) || target_.size() >= PATH_MAX)
        return reporterror(name_, msg_cannotcreate, ENAMETOOLONG);
    if (!openbeside(dir, base))
        return false;
    if (fd_) {
        if (exists_ && !keepowner(st.st_uid, st.st_gid) && !becomecopy())
            return false;
    } else {
        route_ = route::copy;
        if ((exists_ && !openexisting()) || !openanonymous(temporarydirectory()))
            return false;
    }
    // A copy over an existing file changes no name.
    const bool names = route_ != route::copy || !exists_;
    return !durable_ || !names || opendirectory(dir);
}

// A device or a pipe is opened now, as a plain create would open it (a
// pipe waits here for its reader), and gets the output as standard output
// does: the library reads back what it has written, which neither can
// give.
bool destination::openstream(const char *name) {
    route_ = route::stream;
    targetfd_ = uniquefd(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!targetfd_)
        return reporterror(name_, msg_cannotcreate, errno);
    return openanonymous(temporarydirectory());
}

// The file written, in the output's own directory: without a name where
// the file system can, else under a temporary name. False only when a
// plain create would fail as well; fd_ stays closed where the copy must do
// instead.
bool destination::openbeside(const std::string &dir, const std::string &base) {
    pattern_ = temporaryname(dir, base);
    if (pattern_.empty())
        return true;
    int err = 0;
    if (openunnamedbeside(dir, err) || (nounnamedfiles(err) && opennamed(err)))
        return true;
    if (besideonly(err) && (exists_ || err == ENAMETOOLONG))
        return true;
    return reporterror(name_, msg_cannotcreate, err);
}

// A file without a name, which nothing of outlives the process. Only where
// /proc can name it later; else `err` says the named file must do.
bool destination::openunnamedbeside(const std::string &dir, int &err) {
    if (::access("/proc/self/fd", X_OK) != 0) {
        err = EOPNOTSUPP;
        return false;
    }
    fd_ = uniquefd(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    err = errno;
    route_ = route::link;
    return static_cast<bool>(fd_);
}

// The temporary file under its name, armed for removal on a signal.
bool destination::opennamed(int &err) {
    std::string pattern = pattern_;
    const heldsignals held;
    fd_ = uniquefd(::mkostemp(pattern.data(), O_CLOEXEC));
    err = errno;
    if (!fd_)
        return false;
    temporary_ = pattern;
    armcleanup(temporary_.c_str());
    route_ = route::rename;
    return true;
}

// A temporary file without a name, so that nothing of it outlives the
// process, however it ends.
bool destination::openanonymous(const std::string &dir) {
    int err = 0;
    fd_ = uniquefd(unnamedfile(dir, err));
    if (!fd_)
        return report(name_, msg_notemporary, dir.c_str(), std::strerror(err));
    scratchdir_ = dir;
    return true;
}

// Whether the output's directory can be opened to be synced once the
// output's name is in it: asked before anything is written, so that a run
// that could not sync it fails first, and without a descriptor, which the
// run opens only once it has closed the output's.
bool destination::opendirectory(const std::string &dir) {
    directory_ = dir.empty() ? "." : dir;
    if (::faccessat(AT_FDCWD, directory_.c_str(), R_OK, AT_EACCESS) == 0)
        return true;
    const int err = errno;
    discard();
    return reporterror(name_, msg_nosyncdirectory, err);
}

// Gives the temporary file the replaced file's owner and group, where the
// system permits it.
bool destination::keepowner(uid_t uid, gid_t gid) {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0)
        return false;
    return (st.st_uid == uid && st.st_gid == gid) || ::fchown(fd_.get(), uid, gid) == 0;
}

// The file beside the output, its temporary name gone if it had one,
// becomes the one that is copied over the existing file.
bool destination::becomecopy() {
    forgettemporary();
    route_ = route::copy;
    return openexisting();
}

// The existing file, opened for writing as a plain create would open it,
// but not truncated.
bool destination::openexisting() {
    targetfd_ = uniquefd(::open(target_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!targetfd_)
        return reporterror(name_, msg_cannotcreate, errno);
    return true;
}

bool destination::closefile() {
    const int closed = ::close(fd_.release());
    return closed == 0 || errno == EINTR;
}

// The named temporary file, removed and disarmed, if there is one.
void destination::forgettemporary() {
    if (temporary_.empty())
        return;
    const heldsignals held;
    ::unlink(temporary_.c_str());
    disarmcleanup();
    temporary_.clear();
}

bool destination::commit(uint64_t size) {
    switch (route_) {
    case route::link:
        return commitlink(size);
    case route::rename:
        return commitrename(size);
    case route::copy: {
        heldsignals held;
        return commitcopy(size, held);
    }
    case route::stream:
        return commitstream(size);
    }
    return false;
}

// Reports `err` about the output and gives it up: false.
bool destination::failed(int err) {
    reporterror(name_, "%s: %s\n", err);
    discard();
    return false;
}

// The data, and what reading it back needs, on disk before its name.
bool destination::syncfile(int fd) {
    if (!durable_)
        return true;
    if (const int err = syncerror(fd)) {
        reporterror(name_, msg_filesync, err);
        discard();
        return false;
    }
    return true;
}

// After the name has changed: the name on disk. The output is in place
// whatever comes of it, so a failure says so.
bool destination::syncdirectory() {
    if (!durable_ || directory_.empty())
        return true;
    if (owed_) {
        owed_->owe(directory_);
        directory_.clear();
        return true;
    }
    const int err = syncdirectoryerror(directory_);
    directory_.clear();
    if (err == 0)
        return true;
    report(name_, msg_directorysync, std::strerror(err));
    return false;
}

// Standard output is written at its position, as is a device or a pipe
// opened by name, which is closed after.
bool destination::commitstream(uint64_t size) {
    const bool named = static_cast<bool>(targetfd_);
    int err = copybytes(fd_.get(), named ? targetfd_.get() : STDOUT_FILENO, size, false);
    if (named && ::close(targetfd_.release()) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (err != 0)
        return failed(err);
    closefile();
    return true;
}

// The file without a name gets the output's, directly where the name is
// free, else under a temporary name renamed over the existing file. From
// just before it has a name to the exit the signals stay blocked, so that
// a signal never ends a run whose output is in place.
bool destination::commitlink(uint64_t size) {
    if (::fchmod(fd_.get(), mode_) != 0)
        return failed(errno);
    if (!syncfile(fd_.get()))
        return false;
    heldsignals held;
    int err = exists_ ? EEXIST : linkunnamed(fd_.get(), target_);
    if (err == EEXIST) {
        // Made meanwhile, or there from the start: replaced atomically.
        if (!linktemporary())
            return false;
        if (::rename(temporary_.c_str(), target_.c_str()) == 0) {
            disarmcleanup();
            temporary_.clear();
            err = 0;
        } else {
            err = errno;
            forgettemporary();
        }
    }
    if (err == 0) {
        held.keep();
        if (!closefile())
            return failed(errno);
        return syncdirectory();
    }
    if (!exists_ || !renameonly(err))
        return failed(err);
    return copyinstead(size, held);
}

// The file without a name linked under a free temporary name beside the
// output, armed for removal on a signal; called with the signals held.
bool destination::linktemporary() {
    constexpr int tries = 100;
    int err = EEXIST;
    for (int i = 0; i < tries && err == EEXIST; i++) {
        std::string name = randomized(pattern_);
        err = linkunnamed(fd_.get(), name);
        if (err == 0) {
            temporary_ = std::move(name);
            armcleanup(temporary_.c_str());
        }
    }
    return err == 0 || failed(err);
}

// The named temporary file is renamed over the output.
bool destination::commitrename(uint64_t size) {
    if (::fchmod(fd_.get(), mode_) != 0)
        return failed(errno);
    if (!syncfile(fd_.get()))
        return false;
    heldsignals held;
    if (::rename(temporary_.c_str(), target_.c_str()) == 0) {
        disarmcleanup();
        temporary_.clear();
        held.keep();
        if (!closefile())
            return failed(errno);
        return syncdirectory();
    }
    const int err = errno;
    if (!exists_ || !renameonly(err))
        return failed(err);
    forgettemporary();
    return copyinstead(size, held);
}

// The existing file cannot be replaced (a mount point, say): the output is
// copied over it. Called with the signals held.
bool destination::copyinstead(uint64_t size, heldsignals &held) {
    route_ = route::copy;
    directory_.clear();
    if (!openexisting()) {
        discard();
        return false;
    }
    return commitcopy(size, held);
}

// Called with the signals held. A new file is created only now. Room for
// the new size is claimed before any byte of an existing file changes, so
// that a full disk or a size limit leaves it as it was; where that room
// does not hold, the run says so before it copies.
bool destination::commitcopy(uint64_t size, heldsignals &held) {
    auto fail = [&](const char *format, int err) {
        reporterror(name_, format, err);
        if (!exists_ && targetfd_)
            ::unlink(target_.c_str());
        discard();
        return false;
    };
    if (!exists_) {
        targetfd_ =
            uniquefd(::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!targetfd_)
            return fail(msg_cannotcreate, errno);
    }
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur)
        return fail("%s: %s\n", EFBIG);
    bool shared = false;
    const int claimerror = claimroom(targetfd_.get(), size, exists_, shared);
    const copyroom room = roomforcopy(claimerror, filesystemof(targetfd_.get()), shared);
    if (room == copyroom::refused)
        return fail("%s: %s\n", claimerror);
    if (exists_)
        warnofcopy(room, claimerror);
    int err = copybytes(fd_.get(), targetfd_.get(), size, true);
    if (err == 0 && ::ftruncate(targetfd_.get(), static_cast<off_t>(size)) != 0)
        err = errno;
    if (err == 0 && durable_)
        err = syncerror(targetfd_.get());
    if (::close(targetfd_.release()) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (err != 0) {
        // What was copied stays in an existing file; a new one is removed.
        if (!exists_)
            ::unlink(target_.c_str());
        reporterror(name_, exists_ ? msg_copyfailed : "%s: %s\n", err);
        discard();
        return false;
    }
    held.keep();
    closefile();
    return syncdirectory();
}

void destination::warnofcopy(copyroom room, int claimerror) const {
    if (room == copyroom::unclaimed)
        warnf(msg_copyunclaimed, name_, std::strerror(claimerror));
    else if (room == copyroom::copyonwrite)
        warnf(msg_copyonwrite, name_);
    else if (room == copyroom::shared)
        warnf(msg_copyshared, name_);
}

void destination::discard() {
    fd_ = uniquefd();
    targetfd_ = uniquefd();
    directory_.clear();
    forgettemporary();
}

}  // namespace quorbel
