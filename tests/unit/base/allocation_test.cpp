// The cgroup's memory limit found on made-up /proc and cgroup trees, and
// the default -M taken from it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "allocation.h"
#include "harness.h"

namespace {

// Limits are held in bytes. The 64-bit operand keeps products such as 8192 * mib, which is 2^33,
// from overflowing 32 bits.
constexpr uint64_t mib = uint64_t{1} << 20;
// This is 2^63 - 4096, the largest signed 64-bit value rounded down to a 4 KiB page. cgroup v1
// reports it when no limit is set, having no word for it as v2 has in "max".
constexpr const char *unlimitedv1 = "9223372036854771712";

// In a mountinfo line the fourth field is the folder of the hierarchy that is mounted, the fifth
// the mount point. The type follows the dash, and v1 names its controllers in the last field.
const std::string v2mount = "30 20 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
const std::string v1mounts = "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                             "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                             "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

// One made-up system and the answer expected from it. An empty `cgroup` or `mountinfo` means that
// the file is not written at all.
struct tree {
    const char *what;
    std::string cgroup, mountinfo;
    std::map<std::string, std::string> files;  // path under the root, and its text
    uint64_t allowed;
};

class cgroupmemory : public harness::scratch {
protected:
    // Writes `text` at `name` under `root`, making its folders.
    static void put(const std::string &root, const std::string &name, const std::string &text) {
        // The search starts at 1 to pass over the leading slash: "/proc/self/cgroup" makes /proc,
        // then /proc/self. mkdir's result is ignored because files of one tree share folders, so a
        // later call may find its folder there already.
        for (size_t slash = name.find('/', 1); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            mkdir((root + name.substr(0, slash)).c_str(), 0700);
        harness::writefile(root + name, text);
    }
};

TEST_F(cgroupmemory, isthelowestlimitontheprocessscgroupandthoseaboveit) {
    // Some trees hold a decoy. In the first v1 case the cpu hierarchy has a file saying 1048576,
    // lower than the job's 4294967296, yet 4096 MiB is expected, since that file is not under the
    // memory mount. The blank in a mount point is written \040 in mountinfo, as the kernel escapes
    // it, while the folder on disk has a real blank.
    const std::vector<tree> trees = {
        {"v2, its parent's limit lower",
         "0::/jobs/job1\n",
         v2mount,
         {{"/sys/fs/cgroup/jobs/job1/memory.max", "max\n"},
          {"/sys/fs/cgroup/jobs/memory.max", "1073741824\n"}},
         1024 * mib},
        {"v2, its own lower",
         "0::/jobs/job1\n",
         v2mount,
         {{"/sys/fs/cgroup/jobs/job1/memory.max", "268435456\n"},
          {"/sys/fs/cgroup/jobs/memory.max", "1073741824\n"}},
         256 * mib},
        {"v2, max all the way",
         "0::/jobs/job1\n",
         v2mount,
         {{"/sys/fs/cgroup/jobs/job1/memory.max", "max\n"}},
         quorbel::nocgrouplimit},
        {"v1 beside other controllers, the root's unlimited",
         "5:cpu:/other\n4:memory:/slurm/uid_0/job_7\n0::/\n",
         v1mounts,
         {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", unlimitedv1},
          {"/sys/fs/cgroup/memory/slurm/uid_0/job_7/memory.limit_in_bytes", "4294967296\n"},
          {"/sys/fs/cgroup/cpu/other/memory.limit_in_bytes", "1048576\n"}},
         4096 * mib},
        {"v1 named among several controllers",
         "3:cpuacct,memory:/a\n",
         "40 36 0:36 / /sys/fs/cgroup/mem rw - cgroup cgroup rw,cpuacct,memory\n",
         {{"/sys/fs/cgroup/mem/a/memory.limit_in_bytes", "536870912"}},
         512 * mib},
        {"v1 and v2 both, the lower counts",
         "4:memory:/a\n0::/b\n",
         v1mounts + v2mount,
         {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "536870912\n"},
          {"/sys/fs/cgroup/b/memory.max", "402653184\n"}},
         384 * mib},
        // A container's view: its own cgroup is the mount's root.
        {"the cgroup as the mount's root",
         "0::/docker/abc\n",
         "30 20 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/memory.max", "2147483648\n"}},
         2048 * mib},
        {"a mount point with a blank",
         "0::/x\n",
         "30 20 0:26 / /cg\\040roups rw shared:9 - cgroup2 cgroup2 rw\n",
         {{"/cg roups/x/memory.max", "104857600\n"}},
         100 * mib},
        {"no memory controller mounted",
         "4:memory:/a\n",
         v2mount,
         {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "536870912\n"}},
         quorbel::nocgrouplimit},
        {"a limit that is no number",
         "0::/x\n",
         v2mount,
         {{"/sys/fs/cgroup/x/memory.max", "lots\n"}},
         quorbel::nocgrouplimit},
        {"no /proc at all", "", "", {}, quorbel::nocgrouplimit},
    };
    for (size_t i = 0; i < trees.size(); i++) {
        const tree &t = trees[i];
        SCOPED_TRACE(t.what);
        // Each case gets a root of its own, so no limit file of an earlier tree can be found by a
        // later one.
        const std::string root = path("root" + std::to_string(i));
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        if (!t.cgroup.empty())
            put(root, "/proc/self/cgroup", t.cgroup);
        if (!t.mountinfo.empty())
            put(root, "/proc/self/mountinfo", t.mountinfo);
        for (const auto &[name, text] : t.files)
            put(root, name, text);
        EXPECT_EQ(quorbel::cgroupmemory(root), t.allowed);
    }
}

// Where the system usually mounts its hierarchies, the limit is read
// there without mountinfo; it must be the one mountinfo leads to.
TEST(cgroupmemoryonthismachine, isthelimitmountinfoleadsto) {
    // The value depends on the machine running the test, so the two ways of finding it are
    // compared with each other, not with a number.
    EXPECT_EQ(quorbel::cgroupmemory("/"), quorbel::cgroupmemorythroughmounts("/"));
}

TEST(memorylimitwithin, isaquarterlessatleast32mibinwholemibfrom1to2048) {
    // What is held back is the larger of a quarter and 32 MiB. 2048 MiB less 512 gives 1536; 8192
    // less 2048 gives 6144, cut to 2048; 100 less 32 gives 68. At 20 MiB or 0 the subtraction
    // would go below zero, which in unsigned arithmetic would wrap to a huge limit, so 1 MiB is
    // expected.
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {quorbel::nocgrouplimit, 2048 * mib},
        {8192 * mib, 2048 * mib},
        {2048 * mib, 1536 * mib},
        {1000000000, 715 * mib},  // 750,000,000 bytes, down to whole MiB
        {100 * mib, 68 * mib},    // a quarter is under 32 MiB
        {33 * mib, 1 * mib},
        {20 * mib, 1 * mib},
        {0, 1 * mib},
    };
    for (const auto &[allowed, limit] : cases)
        EXPECT_EQ(quorbel::memorylimitwithin(allowed), limit) << allowed;
}

}  // namespace
