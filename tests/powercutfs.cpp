// powercutfs: a file system in memory, through FUSE, that can lose its
// power. For each file it keeps what was written and what was synced
// (fsync or fdatasync), for each directory its entries as they stand and
// as they were when it was last synced (fsync of the directory), so that
// creates, renames, links and unlinks last only once their directory is
// synced. That is a strict file system: no flush on rename, no journal
// that writes names out on its own.
//
// usage: powercutfs [--no-tmpfile] MOUNTPOINT LOG
//
// It mounts, prints "ready", then takes one command a line on standard
// input and answers each with the same line on standard output once done:
//   cut        the power fails: every file goes back to its synced data and
//              every directory to its synced entries;
//   cut names  the power fails after the directories were written out, as
//              a journal's commit would write them: every name stays as it
//              stands, every file goes back to its synced data;
//   sync       everything is made durable, as sync(1) would make it;
//   kill N     the process that makes the Nth operation from now that the
//              log shows (below) is sent SIGKILL as that operation is done,
//              so that a cut can follow any one of them; a cut disarms it.
// The end of standard input unmounts it. Each operation that decides what
// survives is appended to LOG, one a line, files named by their inode:
//   create PATH #INO     tmpfile DIR #INO     mkdir PATH #INO
//   link #INO PATH       rename FROM TO #INO  unlink PATH #INO
//   rmdir PATH           fsync PATH #INO      fdatasync PATH #INO
//   fsyncdir PATH        and each command as it is done
// where a PATH starts at the mount's root ("/", "/out.tif") and a file is
// named by the path it was last given, or, while it has none, by DIR/#INO.
//
// Names and attributes are never cached by the kernel, and file data goes
// past its page cache (direct I/O), so that what is read after a cut is
// what this file system holds. O_TMPFILE is answered here, for the
// library has no operation for it; with --no-tmpfile it is refused, as
// most FUSE file systems refuse it (the kernel says EOPNOTSUPP).
#define FUSE_USE_VERSION 34
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>

namespace {

struct node {
    bool directory = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string data, synceddata;                              // a file's
    std::map<std::string, fuse_ino_t> entries, syncedentries;  // a directory's
    nlink_t links = 0;  // entries that name it, in directories reachable now
    int opens = 0;      // open files of it
    std::string path;   // the path it was last given, for the log
    timespec mtime{};
};

std::deque<node> nodes(2);  // by inode; 1 is the root; inodes are never reused
FILE *logfile = nullptr;
bool tmpfiles = true;  // O_TMPFILE is answered

long killcountdown = 0;  // operations until the caller is killed, when above 0

void logline(const std::string &line) {
    std::fprintf(logfile, "%s\n", line.c_str());
    std::fflush(logfile);
}

// Logs an operation of process `pid`, which has taken effect once this
// request is done, and kills the process if it is the one awaited.
void operation(pid_t pid, const std::string &line) {
    logline(line);
    if (killcountdown > 0 && --killcountdown == 0)
        ::kill(pid, SIGKILL);
}

pid_t caller(fuse_req_t req) { return fuse_req_ctx(req)->pid; }

std::string ino(fuse_ino_t i) { return "#" + std::to_string(i); }

std::string childpath(fuse_ino_t parent, const char *name) {
    const std::string &dir = nodes[parent].path;
    return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

bool known(fuse_ino_t i) { return i >= 1 && i < nodes.size(); }

fuse_ino_t newnode(fuse_req_t req, bool directory, mode_t mode) {
    node n;
    n.directory = directory;
    n.mode = (directory ? S_IFDIR : S_IFREG) | (mode & 07777);
    const fuse_ctx *ctx = fuse_req_ctx(req);
    n.uid = ctx->uid;
    n.gid = ctx->gid;
    clock_gettime(CLOCK_REALTIME, &n.mtime);
    nodes.push_back(std::move(n));
    return nodes.size() - 1;
}

struct stat attributes(fuse_ino_t i) {
    const node &n = nodes[i];
    struct stat st {};
    st.st_ino = i;
    st.st_mode = n.mode;
    st.st_nlink = n.directory ? 2 : n.links;
    st.st_uid = n.uid;
    st.st_gid = n.gid;
    st.st_size = static_cast<off_t>(n.directory ? 0 : n.data.size());
    st.st_blksize = 4096;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = st.st_ctim = st.st_atim = n.mtime;
    return st;
}

// No timeouts: the kernel asks again every time, so that a cut shows.
fuse_entry_param entry(fuse_ino_t i) {
    fuse_entry_param e{};
    e.ino = i;
    e.generation = 1;
    e.attr = attributes(i);
    return e;
}

// The entry `name` of directory `parent`, or 0.
fuse_ino_t find(fuse_ino_t parent, const char *name) {
    if (!known(parent) || !nodes[parent].directory)
        return 0;
    const auto &entries = nodes[parent].entries;
    const auto it = entries.find(name);
    return it == entries.end() ? 0 : it->second;
}

// Counts again the names of each file reachable from the root.
void countlinks() {
    for (node &n : nodes)
        n.links = 0;
    std::deque<fuse_ino_t> todo{FUSE_ROOT_ID};
    while (!todo.empty()) {
        node &dir = nodes[todo.front()];
        todo.pop_front();
        for (const auto &[name, child] : dir.entries)
            if (nodes[child].links++ == 0 && nodes[child].directory)
                todo.push_back(child);
    }
}

void init(void *, fuse_conn_info *conn) {
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ);
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    const fuse_ino_t i = find(parent, name);
    if (i == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const fuse_entry_param e = entry(i);
    fuse_reply_entry(req, &e);
}

void getattr(fuse_req_t req, fuse_ino_t i, fuse_file_info *) {
    const struct stat st = attributes(i);
    fuse_reply_attr(req, &st, 0);
}

void setattr(fuse_req_t req, fuse_ino_t i, struct stat *attr, int set, fuse_file_info *) {
    node &n = nodes[i];
    if (set & FUSE_SET_ATTR_MODE)
        n.mode = (n.mode & S_IFMT) | (attr->st_mode & 07777);
    if (set & FUSE_SET_ATTR_UID)
        n.uid = attr->st_uid;
    if (set & FUSE_SET_ATTR_GID)
        n.gid = attr->st_gid;
    if (set & FUSE_SET_ATTR_SIZE) {
        if (n.directory) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        n.data.resize(static_cast<size_t>(attr->st_size));
    }
    if (set & FUSE_SET_ATTR_MTIME)
        n.mtime = attr->st_mtim;
    if (set & (FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_SIZE))
        clock_gettime(CLOCK_REALTIME, &n.mtime);
    const struct stat st = attributes(i);
    fuse_reply_attr(req, &st, 0);
}

// Gives `i` the name `name` in `parent`, which is free.
void addentry(fuse_ino_t parent, const char *name, fuse_ino_t i) {
    nodes[parent].entries[name] = i;
    nodes[i].links++;
    nodes[i].path = childpath(parent, name);
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
    if (find(parent, name) != 0) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    const fuse_ino_t i = newnode(req, true, mode);
    addentry(parent, name, i);
    operation(caller(req), "mkdir " + nodes[i].path + " " + ino(i));
    const fuse_entry_param e = entry(i);
    fuse_reply_entry(req, &e);
}

void openfile(fuse_ino_t i, fuse_file_info *fi) {
    if (fi->flags & O_TRUNC)
        nodes[i].data.clear();
    nodes[i].opens++;
    fi->fh = i;
    fi->direct_io = 1;
}

void create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi) {
    fuse_ino_t i = find(parent, name);
    if (i != 0 && (fi->flags & O_EXCL)) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    if (i != 0 && nodes[i].directory) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (i == 0) {
        i = newnode(req, false, mode);
        addentry(parent, name, i);
        operation(caller(req), "create " + nodes[i].path + " " + ino(i));
    }
    openfile(i, fi);
    const fuse_entry_param e = entry(i);
    fuse_reply_create(req, &e, fi);
}

void open(fuse_req_t req, fuse_ino_t i, fuse_file_info *fi) {
    openfile(i, fi);
    fuse_reply_open(req, fi);
}

void read(fuse_req_t req, fuse_ino_t i, size_t size, off_t off, fuse_file_info *) {
    const std::string &data = nodes[i].data;
    const size_t from = std::min(data.size(), static_cast<size_t>(off));
    fuse_reply_buf(req, data.data() + from, std::min(size, data.size() - from));
}

void write(fuse_req_t req, fuse_ino_t i, const char *buf, size_t size, off_t off,
           fuse_file_info *) {
    std::string &data = nodes[i].data;
    const size_t end = static_cast<size_t>(off) + size;
    if (data.size() < end)
        data.resize(end);
    std::memcpy(data.data() + off, buf, size);
    clock_gettime(CLOCK_REALTIME, &nodes[i].mtime);
    fuse_reply_write(req, size);
}

void fsync(fuse_req_t req, fuse_ino_t i, int datasync, fuse_file_info *) {
    nodes[i].synceddata = nodes[i].data;
    operation(caller(req), (datasync ? "fdatasync " : "fsync ") + nodes[i].path + " " + ino(i));
    fuse_reply_err(req, 0);
}

void fsyncdir(fuse_req_t req, fuse_ino_t i, int, fuse_file_info *) {
    nodes[i].syncedentries = nodes[i].entries;
    operation(caller(req), "fsyncdir " + nodes[i].path);
    fuse_reply_err(req, 0);
}

void readdir(fuse_req_t req, fuse_ino_t i, size_t size, off_t off, fuse_file_info *) {
    std::string buf(size, '\0');
    size_t used = 0;
    off_t at = 0;
    auto add = [&](const char *name, fuse_ino_t child) {
        if (at++ < off)
            return true;
        struct stat st {};
        st.st_ino = child;
        st.st_mode = nodes[child].mode;
        const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, at);
        if (n > size - used)
            return false;
        used += n;
        return true;
    };
    if (add(".", i) && add("..", i))
        for (const auto &[name, child] : nodes[i].entries)
            if (!add(name.c_str(), child))
                break;
    fuse_reply_buf(req, buf.data(), used);
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
    const fuse_ino_t i = find(parent, name);
    if (i == 0 || nodes[i].directory) {
        fuse_reply_err(req, i == 0 ? ENOENT : EISDIR);
        return;
    }
    operation(caller(req), "unlink " + childpath(parent, name) + " " + ino(i));
    nodes[parent].entries.erase(name);
    nodes[i].links--;
    fuse_reply_err(req, 0);
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
    const fuse_ino_t i = find(parent, name);
    if (i == 0 || !nodes[i].directory || !nodes[i].entries.empty()) {
        fuse_reply_err(req, i == 0 ? ENOENT : !nodes[i].directory ? ENOTDIR : ENOTEMPTY);
        return;
    }
    operation(caller(req), "rmdir " + childpath(parent, name));
    nodes[parent].entries.erase(name);
    nodes[i].links--;
    fuse_reply_err(req, 0);
}

void rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
            const char *newname, unsigned int flags) {
    const fuse_ino_t i = find(parent, name);
    const fuse_ino_t over = find(newparent, newname);
    int err = 0;
    if (i == 0)
        err = ENOENT;
    else if (flags & ~RENAME_NOREPLACE)
        err = EINVAL;  // RENAME_EXCHANGE and RENAME_WHITEOUT are not kept
    else if (over != 0 && (flags & RENAME_NOREPLACE))
        err = EEXIST;
    else if (over != 0 && nodes[over].directory != nodes[i].directory)
        err = nodes[over].directory ? EISDIR : ENOTDIR;
    else if (over != 0 && nodes[over].directory && !nodes[over].entries.empty())
        err = ENOTEMPTY;
    if (err != 0 || i == over) {
        fuse_reply_err(req, err);
        return;
    }
    operation(caller(req), "rename " + childpath(parent, name) + " " +
                               childpath(newparent, newname) + " " + ino(i));
    if (over != 0)
        nodes[over].links--;
    nodes[parent].entries.erase(name);
    nodes[i].links--;
    addentry(newparent, newname, i);
    fuse_reply_err(req, 0);
}

void link(fuse_req_t req, fuse_ino_t i, fuse_ino_t newparent, const char *newname) {
    if (find(newparent, newname) != 0) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    addentry(newparent, newname, i);
    operation(caller(req), "link " + ino(i) + " " + nodes[i].path);
    const fuse_entry_param e = entry(i);
    fuse_reply_entry(req, &e);
}

void statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = st.f_bfree = st.f_bavail = 1 << 20;
    st.f_files = st.f_ffree = 1 << 20;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

void flush(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }

void release(fuse_req_t req, fuse_ino_t i, fuse_file_info *) {
    nodes[i].opens--;
    fuse_reply_err(req, 0);
}

const fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops{};
    ops.init = init;
    ops.lookup = lookup;
    ops.getattr = getattr;
    ops.setattr = setattr;
    ops.mkdir = mkdir;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.rename = rename;
    ops.link = link;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.flush = flush;
    ops.release = release;
    ops.fsync = fsync;
    ops.readdir = readdir;
    ops.fsyncdir = fsyncdir;
    ops.statfs = statfs;
    ops.create = create;
    return ops;
}();

// O_TMPFILE, which the library does not pass on (it would answer ENOSYS,
// and the kernel EOPNOTSUPP ever after): a file of no directory, answered
// as a create is. The kernel takes the one link it is given for the
// dentry it makes unnamed.
bool tmpfile(int fd, const fuse_buf &buf) {
    const auto *in = static_cast<const fuse_in_header *>(buf.mem);
    if (!tmpfiles || buf.size < sizeof *in + sizeof(fuse_create_in) || in->opcode != FUSE_TMPFILE)
        return false;
    const auto *create = reinterpret_cast<const fuse_create_in *>(in + 1);
    struct {
        fuse_out_header header;
        fuse_entry_out entry;
        fuse_open_out open;
    } out{};
    out.header.len = sizeof out;
    out.header.unique = in->unique;
    const fuse_ino_t dir = in->nodeid;
    if (!known(dir) || !nodes[dir].directory) {
        out.header.len = sizeof out.header;
        out.header.error = -ENOTDIR;
    } else {
        node n;
        n.mode = S_IFREG | (create->mode & ~create->umask & 07777);
        n.uid = in->uid;
        n.gid = in->gid;
        n.opens = 1;
        clock_gettime(CLOCK_REALTIME, &n.mtime);
        nodes.push_back(std::move(n));
        const fuse_ino_t i = nodes.size() - 1;
        nodes[i].path = childpath(dir, ino(i).c_str());
        operation(static_cast<pid_t>(in->pid), "tmpfile " + nodes[dir].path + " " + ino(i));
        struct stat st = attributes(i);
        out.entry.nodeid = i;
        out.entry.generation = 1;
        out.entry.attr.ino = i;
        out.entry.attr.mode = st.st_mode;
        out.entry.attr.nlink = 1;
        out.entry.attr.uid = st.st_uid;
        out.entry.attr.gid = st.st_gid;
        out.entry.attr.blksize = 4096;
        out.open.fh = i;
        out.open.open_flags = FOPEN_DIRECT_IO;
    }
    if (::write(fd, &out, out.header.len) < 0)
        std::perror("powercutfs: reply");
    return true;
}

// Once the names as they stand are the synced ones: counts the links
// again, and frees the files that no name and no open file reaches.
void collect() {
    countlinks();
    for (fuse_ino_t i = FUSE_ROOT_ID + 1; i < nodes.size(); i++) {
        node &n = nodes[i];
        if (n.links == 0 && n.opens == 0) {
            std::string().swap(n.data);
            std::string().swap(n.synceddata);
            n.entries.clear();
            n.syncedentries.clear();
        }
    }
}

// The power fails, after the directories were written out or before.
void cut(bool names) {
    killcountdown = 0;
    for (node &n : nodes) {
        n.data = n.synceddata;
        if (names)
            n.syncedentries = n.entries;
        else
            n.entries = n.syncedentries;
    }
    collect();
}

void syncall() {
    for (node &n : nodes) {
        n.synceddata = n.data;
        n.syncedentries = n.entries;
    }
    collect();
}

// Runs the commands in `pending` that are whole lines; false at a line it
// does not know.
bool commands(std::string &pending) {
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        long count = 0;
        char rest = 0;
        if (line == "cut" || line == "cut names")
            cut(line == "cut names");
        else if (line == "sync")
            syncall();
        else if (std::sscanf(line.c_str(), "kill %ld%c", &count, &rest) == 1 && count > 0)
            killcountdown = count;
        else {
            std::fprintf(stderr, "powercutfs: unknown command: %s\n", line.c_str());
            return false;
        }
        logline(line);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    return true;
}

// Serves the kernel and standard input in turn, in one thread, until the
// input ends or the file system is unmounted. The device does not block:
// a request that poll saw can be gone by the read (its caller killed), and
// a blocking read would then keep the commands waiting.
int serve(fuse_session *se) {
    const int fd = fuse_session_fd(se);
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        std::perror("powercutfs: /dev/fuse");
        return 1;
    }
    fuse_buf buf{};
    std::string pending;
    int status = 0;
    while (!fuse_session_exited(se)) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            status = 1;
            break;
        }
        if (fds[1].revents) {
            char chunk[256];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0)
                break;
            pending.append(chunk, static_cast<size_t>(n));
            if (!commands(pending)) {
                status = 1;
                break;
            }
        }
        if (fds[0].revents) {
            const int n = fuse_session_receive_buf(se, &buf);
            if (n == -EINTR || n == -EAGAIN)
                continue;
            if (n <= 0) {
                status = n < 0 ? 1 : 0;
                break;
            }
            if (!tmpfile(fd, buf))
                fuse_session_process_buf(se, &buf);
        }
    }
    std::free(buf.mem);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    tmpfiles = !(argc == 4 && std::strcmp(argv[1], "--no-tmpfile") == 0);
    if (argc != (tmpfiles ? 3 : 4)) {
        std::fprintf(stderr, "usage: powercutfs [--no-tmpfile] MOUNTPOINT LOG\n");
        return 2;
    }
    const char *mountpoint = argv[argc - 2], *log = argv[argc - 1];
    logfile = std::fopen(log, "a");
    if (!logfile) {
        std::perror(log);
        return 1;
    }
    nodes[FUSE_ROOT_ID].directory = true;
    nodes[FUSE_ROOT_ID].mode = S_IFDIR | 0755;
    nodes[FUSE_ROOT_ID].path = "/";
    nodes[FUSE_ROOT_ID].links = 1;
    clock_gettime(CLOCK_REALTIME, &nodes[FUSE_ROOT_ID].mtime);
    char *args[] = {argv[0], const_cast<char *>("-o"), const_cast<char *>("fsname=powercutfs")};
    fuse_args fargs = FUSE_ARGS_INIT(3, args);
    fuse_session *se = fuse_session_new(&fargs, &operations, sizeof operations, nullptr);
    if (!se)
        return 1;
    if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, mountpoint) != 0) {
        fuse_session_destroy(se);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int status = serve(se);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return status;
}
