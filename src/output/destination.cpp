#include "destination.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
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
    alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) +
                                                batch * sizeof(struct fiemap_extent)];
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

}  // namespace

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

bool destination::open(const char *name) {
    name_ = outputlabel(name);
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
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }
    const std::string dir = directoryof(target_);
    const std::string base = target_.substr(dir.size());
    if (static_cast<long>(base.size()) > namemax(dir) || target_.size() >= PATH_MAX)
        return reporterror(name_, msg_cannotcreate, ENAMETOOLONG);
    if (!openbeside(dir, base))
        return false;
    if (fd_ >= 0) {
        route_ = route::rename;
        return !exists_ || keepowner(st.st_uid, st.st_gid) || becomecopy();
    }
    route_ = route::copy;
    return (!exists_ || openexisting()) && openanonymous(temporarydirectory());
}

// A device or a pipe is opened now, as a plain create would open it (a
// pipe waits here for its reader), and gets the output as standard output
// does: the library reads back what it has written, which neither can
// give.
bool destination::openstream(const char *name) {
    route_ = route::stream;
    targetfd_ = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (targetfd_ < 0)
        return reporterror(name_, msg_cannotcreate, errno);
    return openanonymous(temporarydirectory());
}

// The temporary file for the rename, in the output's own directory. False
// only when a plain create would fail as well; fd_ stays closed where the
// copy must do instead.
bool destination::openbeside(const std::string &dir, const std::string &base) {
    std::string pattern = temporaryname(dir, base);
    if (pattern.empty())
        return true;
    blocksignals();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    const int err = errno;
    if (fd_ >= 0) {
        temporary_ = pattern;
        armcleanup(temporary_.c_str());
    }
    unblocksignals();
    if (fd_ >= 0 || (besideonly(err) && (exists_ || err == ENAMETOOLONG)))
        return true;
    return reporterror(name_, msg_cannotcreate, err);
}

// A temporary file without a name, so that nothing of it outlives the
// process, however it ends.
bool destination::openanonymous(const std::string &dir) {
    int err = 0;
    fd_ = unnamedfile(dir, err);
    if (fd_ < 0)
        return report(name_, msg_notemporary, dir.c_str(), std::strerror(err));
    scratchdir_ = dir;
    return true;
}

// Gives the temporary file the replaced file's owner and group, where the
// system permits it.
bool destination::keepowner(uid_t uid, gid_t gid) {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        return false;
    return (st.st_uid == uid && st.st_gid == gid) || ::fchown(fd_, uid, gid) == 0;
}

// The temporary file beside the output loses its name and becomes the one
// that is copied over the existing file.
bool destination::becomecopy() {
    blocksignals();
    ::unlink(temporary_.c_str());
    disarmcleanup();
    unblocksignals();
    temporary_.clear();
    route_ = route::copy;
    return openexisting();
}

// The existing file, opened for writing as a plain create would open it,
// but not truncated.
bool destination::openexisting() {
    targetfd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (targetfd_ < 0)
        return reporterror(name_, msg_cannotcreate, errno);
    return true;
}

bool destination::closefile() {
    const int closed = ::close(fd_);
    fd_ = -1;
    return closed == 0 || errno == EINTR;
}

bool destination::commit(uint64_t size) {
    switch (route_) {
    case route::rename:
        return commitrename(size);
    case route::copy:
        blocksignals();
        return commitcopy(size);
    case route::stream:
        return commitstream(size);
    }
    return false;
}

// Standard output is written at its position, as is a device or a pipe
// opened by name, which is closed after.
bool destination::commitstream(uint64_t size) {
    const bool named = targetfd_ >= 0;
    int err = copybytes(fd_, named ? targetfd_ : STDOUT_FILENO, size, false);
    if (named && ::close(targetfd_) != 0 && err == 0 && errno != EINTR)
        err = errno;
    targetfd_ = -1;
    if (err != 0) {
        reporterror(name_, "%s: %s\n", err);
        discard();
        return false;
    }
    closefile();
    return true;
}

// From just before the rename to the exit the signals stay blocked, so
// that a signal never ends a run whose output is in place.
bool destination::commitrename(uint64_t size) {
    if (::fchmod(fd_, mode_) != 0 || !closefile()) {
        reporterror(name_, "%s: %s\n", errno);
        discard();
        return false;
    }
    blocksignals();
    if (::rename(temporary_.c_str(), target_.c_str()) == 0) {
        disarmcleanup();
        temporary_.clear();
        return true;
    }
    const int err = errno;
    if (!exists_ || !renameonly(err)) {
        unblocksignals();
        reporterror(name_, "%s: %s\n", err);
        discard();
        return false;
    }
    // The file cannot be replaced (a mount point, say): copied over.
    fd_ = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    const int openerr = errno;
    ::unlink(temporary_.c_str());
    disarmcleanup();
    temporary_.clear();
    route_ = route::copy;
    if (fd_ < 0 || !openexisting()) {
        if (fd_ < 0)
            reporterror(name_, "%s: %s\n", openerr);
        unblocksignals();
        discard();
        return false;
    }
    return commitcopy(size);
}

// Called with the signals blocked. A new file is created only now. Room
// for the new size is claimed before any byte of an existing file changes,
// so that a full disk or a size limit leaves it as it was; where that room
// does not hold, the run says so before it copies.
bool destination::commitcopy(uint64_t size) {
    auto fail = [&](const char *format, int err) {
        reporterror(name_, format, err);
        if (!exists_ && targetfd_ >= 0)
            ::unlink(target_.c_str());
        unblocksignals();
        discard();
        return false;
    };
    if (!exists_) {
        targetfd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (targetfd_ < 0)
            return fail(msg_cannotcreate, errno);
    }
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur)
        return fail("%s: %s\n", EFBIG);
    bool shared = false;
    const int claimerror = claimroom(targetfd_, size, exists_, shared);
    const copyroom room = roomforcopy(claimerror, filesystemof(targetfd_), shared);
    if (room == copyroom::refused)
        return fail("%s: %s\n", claimerror);
    if (exists_)
        warnofcopy(room, claimerror);
    int err = copybytes(fd_, targetfd_, size, true);
    if (err == 0 && ::ftruncate(targetfd_, static_cast<off_t>(size)) != 0)
        err = errno;
    if (::close(targetfd_) != 0 && err == 0 && errno != EINTR)
        err = errno;
    targetfd_ = -1;
    if (err != 0) {
        // What was copied stays in an existing file; a new one is removed.
        if (!exists_)
            ::unlink(target_.c_str());
        reporterror(name_, exists_ ? msg_copyfailed : "%s: %s\n", err);
        unblocksignals();
        discard();
        return false;
    }
    closefile();
    return true;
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
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (targetfd_ >= 0)
        ::close(targetfd_);
    targetfd_ = -1;
    if (temporary_.empty())
        return;
    blocksignals();
    ::unlink(temporary_.c_str());
    disarmcleanup();
    unblocksignals();
    temporary_.clear();
}

}  // namespace quorbel
