#include "allocation.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "scratchfile.h"

namespace quorbel {

namespace {

constexpr uint64_t mebibyte = uint64_t{1} << 20;
constexpr uint64_t unlimitedv1 = uint64_t{1} << 62;
constexpr uint64_t leastmargin = uint64_t{32} << 20;

// The whole text of a small file (those under /proc report no size, so it
// is read to its end); empty when it cannot be read. Read by hand rather
// than through a stream: every run reads these files as it starts, and a
// stream's set-up costs more than the reading.
std::string readtext(const std::string &name) {
    std::string text;
    const uniquefd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(chunk, static_cast<size_t>(got));
    }
}

// The text's lines, without their newlines; a last line without one
// counts. The views are into `text`.
std::vector<std::string_view> linesof(const std::string &text) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool iswhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The line's words, between runs of white space; the views are into it.
std::vector<std::string_view> wordsof(std::string_view line) {
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size();) {
        while (at < line.size() && iswhite(line[at]))
            at++;
        size_t end = at;
        while (end < line.size() && !iswhite(line[end]))
            end++;
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// mountinfo writes a blank, a tab, a newline and a backslash as \ and
// three octal digits.
std::string unescaped(std::string_view field) {
    std::string text;
    for (size_t i = 0; i < field.size(); i++) {
        const std::string digits(field.substr(std::min(i + 1, field.size()), 3));
        if (field[i] == '\\' && digits.size() == 3 &&
            digits.find_first_not_of("01234567") == std::string::npos) {
            text += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// One cgroup hierarchy the process is in: where its tree is mounted, the
// mount's own root in the tree, and the process's cgroup in the tree.
struct hierarchy {
    std::string mountpoint, mountroot, path;
};

bool hascontroller(std::string_view list, std::string_view name) {
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (list.substr(at, comma - at) == name)
            return true;
        at = comma + 1;
    }
    return false;
}

// The process's cgroup in the memory hierarchy of v1 ("memory" among the
// controllers) and in v2's (hierarchy 0, no controllers named), where it
// is in them.
struct membership {
    bool inv1 = false, inv2 = false;
    std::string v1, v2;
};

membership readcgroups(const std::string &root) {
    membership m;
    const std::string text = readtext(root + "/proc/self/cgroup");
    for (const std::string_view line : linesof(text)) {
        const size_t first = line.find(':');
        const size_t second = first == line.npos ? first : line.find(':', first + 1);
        if (second == line.npos)
            continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            m.v2 = path;
            m.inv2 = true;
        } else if (hascontroller(controllers, "memory")) {
            m.v1 = path;
            m.inv1 = true;
        }
    }
    return m;
}

// The mounts of the memory hierarchies, read in one pass: v1's (cgroup
// with the memory option) and v2's (cgroup2).
struct mounts {
    std::vector<hierarchy> v1, v2;
};

mounts readmounts(const std::string &root) {
    mounts found;
    const std::string text = readtext(root + "/proc/self/mountinfo");
    for (const std::string_view line : linesof(text)) {
        const std::vector<std::string_view> fields = wordsof(line);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
            continue;
        const std::string_view type = dash[1];
        if (type == "cgroup" && hascontroller(dash[3], "memory"))
            found.v1.push_back({unescaped(fields[4]), unescaped(fields[3]), {}});
        else if (type == "cgroup2")
            found.v2.push_back({unescaped(fields[4]), unescaped(fields[3]), {}});
    }
    return found;
}

// A limit file's value: a number of bytes, or "max" (none).
uint64_t readlimit(const std::string &name) {
    const std::string all = readtext(name);
    const std::vector<std::string_view> words = wordsof(all);
    if (words.empty() || words[0].find_first_not_of("0123456789") != words[0].npos)
        return nocgrouplimit;
    const std::string text(words[0]);
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // v1 writes "no limit" as the largest count of pages, near 2^63.
    return errno || value >= unlimitedv1 ? nocgrouplimit : static_cast<uint64_t>(value);
}

// The lowest of `file` in the process's cgroup and those above it, up to
// the mount's root. A cgroup outside the mount's root (another namespace's
// view) is read at the mount point alone.
uint64_t lowestlimit(const std::string &root, const hierarchy &h, const char *file) {
    std::string inside;
    const std::string &base = h.mountroot == "/" ? std::string() : h.mountroot;
    if (h.path.compare(0, base.size(), base) == 0 &&
        (h.path.size() == base.size() || h.path[base.size()] == '/'))
        inside = h.path.substr(base.size());
    if (inside == "/")
        inside.clear();  // the mount's root itself, read once
    uint64_t lowest = nocgrouplimit;
    for (;;) {
        lowest = std::min(lowest, readlimit(root + h.mountpoint + inside + "/" + file));
        const size_t slash = inside.rfind('/');
        if (slash == std::string::npos)
            return lowest;
        inside.erase(slash);
    }
}

// Where the system mounts the hierarchies (v1's memory controller, v2's
// tree alone or beside v1's), tried before mountinfo: writing mountinfo
// costs the kernel more than the rest of the reading together, and every
// run reads the limit as it starts.
constexpr const char *usualv1 = "/sys/fs/cgroup/memory";
constexpr const char *usualv2[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
constexpr long cgroupv1magic = 0x27e0eb;    // CGROUP_SUPER_MAGIC
constexpr long cgroupv2magic = 0x63677270;  // CGROUP2_SUPER_MAGIC

// Whether `dir` is a folder of a cgroup file system of the kind `magic`.
bool isofkind(const std::string &dir, long magic) {
    struct statfs fs;
    return ::statfs(dir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == magic;
}

// The process's cgroup at the usual mount point: the hierarchy as it is
// mounted there, when the cgroup's own folder is there and of the
// hierarchy's kind (and for v1, the memory controller's: its limit file
// is there). The mount's root is taken to be the tree's: a container's
// view, whose root is its own cgroup, has no folder for the cgroup's
// whole path under the mount and goes to mountinfo.
bool usualmount(const std::string &root, const char *mountpoint, const std::string &path,
                long magic, hierarchy &h) {
    const std::string dir = root + mountpoint + path;
    if (!isofkind(dir, magic))
        return false;
    if (magic == cgroupv1magic && ::access((dir + "/memory.limit_in_bytes").c_str(), R_OK) != 0)
        return false;
    h = {mountpoint, "/", {}};  // the path is set where it is read, as for mountinfo's
    return true;
}

// The process's hierarchies where the system usually mounts them; false
// when one it is in is not there, for mountinfo to find.
bool findusual(const std::string &root, const membership &m, mounts &found) {
    hierarchy h;
    if (m.inv1) {
        if (!usualmount(root, usualv1, m.v1, cgroupv1magic, h))
            return false;
        found.v1.push_back(h);
    }
    if (!m.inv2)
        return true;
    for (const char *point : usualv2)
        if (usualmount(root, point, m.v2, cgroupv2magic, h)) {
            found.v2.push_back(h);
            return true;
        }
    return false;
}

// The lowest limit on the hierarchies `found`, with the process's cgroup
// in each from `m`.
uint64_t lowestof(const std::string &root, const membership &m, const mounts &found) {
    uint64_t lowest = nocgrouplimit;
    if (m.inv1)
        for (hierarchy h : found.v1) {
            h.path = m.v1;
            lowest = std::min(lowest, lowestlimit(root, h, "memory.limit_in_bytes"));
        }
    if (m.inv2)
        for (hierarchy h : found.v2) {
            h.path = m.v2;
            lowest = std::min(lowest, lowestlimit(root, h, "memory.max"));
        }
    return lowest;
}

// The process's lowest limit, its hierarchies looked for where the system
// usually mounts them first when `usualfirst`, else through mountinfo.
uint64_t lowestlimitof(const std::string &root, bool usualfirst) {
    const membership m = readcgroups(root);
    if (!m.inv1 && !m.inv2)
        return nocgrouplimit;
    mounts usual;
    if (usualfirst && findusual(root, m, usual))
        return lowestof(root, m, usual);
    return lowestof(root, m, readmounts(root));
}

}  // namespace

uint64_t cgroupmemory(const std::string &root) { return lowestlimitof(root, true); }

uint64_t cgroupmemorythroughmounts(const std::string &root) { return lowestlimitof(root, false); }

uint64_t memorylimitwithin(uint64_t allowed) {
    if (allowed == nocgrouplimit)
        return memorylimitalone;
    const uint64_t margin = std::max(allowed / 4, leastmargin);
    const uint64_t left = allowed > margin ? allowed - margin : 0;
    return std::clamp(left / mebibyte * mebibyte, mebibyte, memorylimitalone);
}

uint64_t defaultmemorylimit() {
    static const uint64_t limit = memorylimitwithin(cgroupmemory("/"));
    return limit;
}

}  // namespace quorbel
