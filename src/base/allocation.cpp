#include "allocation.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorbel {

namespace {

constexpr uint64_t mebibyte = uint64_t{1} << 20;
constexpr uint64_t unlimitedv1 = uint64_t{1} << 62;
constexpr uint64_t leastmargin = uint64_t{32} << 20;

// mountinfo writes a blank, a tab, a newline and a backslash as \ and
// three octal digits.
std::string unescaped(const std::string &field) {
    std::string text;
    for (size_t i = 0; i < field.size(); i++) {
        const std::string digits = field.substr(i + 1, 3);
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

bool hascontroller(const std::string &list, const std::string &name) {
    std::stringstream words(list);
    for (std::string word; std::getline(words, word, ',');)
        if (word == name)
            return true;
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
    std::ifstream file(root + "/proc/self/cgroup");
    for (std::string line; std::getline(file, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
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

// The mounts of the memory hierarchies: v2's (cgroup2) and v1's (cgroup
// with the memory option).
std::vector<hierarchy> readmounts(const std::string &root, bool v1) {
    std::vector<hierarchy> found;
    std::ifstream file(root + "/proc/self/mountinfo");
    for (std::string line; std::getline(file, line);) {
        std::stringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
            continue;
        const std::string &type = dash[1];
        const bool memory = v1 ? type == "cgroup" && hascontroller(dash[3], "memory")
                               : type == "cgroup2";
        if (memory)
            found.push_back({unescaped(fields[4]), unescaped(fields[3]), {}});
    }
    return found;
}

// A limit file's value: a number of bytes, or "max" (none).
uint64_t readlimit(const std::string &name) {
    std::ifstream file(name);
    std::string text;
    if (!(file >> text) || text.empty() || text.find_first_not_of("0123456789") != text.npos)
        return nocgrouplimit;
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
    uint64_t lowest = nocgrouplimit;
    for (;;) {
        lowest = std::min(lowest, readlimit(root + h.mountpoint + inside + "/" + file));
        const size_t slash = inside.rfind('/');
        if (slash == std::string::npos)
            return lowest;
        inside.erase(slash);
    }
}

}  // namespace

uint64_t cgroupmemory(const std::string &root) {
    const membership m = readcgroups(root);
    uint64_t lowest = nocgrouplimit;
    for (const bool version1 : {true, false}) {
        if (!(version1 ? m.inv1 : m.inv2))
            continue;
        for (hierarchy h : readmounts(root, version1)) {
            h.path = version1 ? m.v1 : m.v2;
            lowest = std::min(lowest, lowestlimit(root, h, version1 ? "memory.limit_in_bytes"
                                                                    : "memory.max"));
        }
    }
    return lowest;
}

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
