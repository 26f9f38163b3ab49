// The memory limit without -M taken from a memory cgroup the test makes
// (as root, in cgroup v1 or v2), with the tool run inside it: --version
// names it, and a run too large for it is refused with it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fixture.h"
#include "harness.h"

namespace {

constexpr const char *allowed = "67108864";  // 64 MiB: less a 32 MiB margin, 32

// A memory cgroup of the test's own, removed at the end; `made` is false,
// with `why`, where none can be made.
class memorycgroup {
public:
    memorycgroup() {
        if (geteuid() != 0) {
            why = "not root";
            return;
        }
        const std::string name = "/quorbel-test-" + std::to_string(getpid());
        struct place {
            const char *mount, *limitfile;
        };
        for (const place &p : {place{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
                               place{"/sys/fs/cgroup", "memory.max"},
                               place{"/sys/fs/cgroup/unified", "memory.max"}}) {
            const std::string folder = p.mount + name;
            if (mkdir(folder.c_str(), 0755) != 0)
                continue;
            if (write(folder + "/" + p.limitfile, allowed)) {
                folder_ = folder;
                made = true;
                return;
            }
            rmdir(folder.c_str());
        }
        why = "no memory cgroup can be made with a limit here (v1 at /sys/fs/cgroup/memory, "
              "or v2 with the memory controller)";
    }
    ~memorycgroup() {
        if (made)
            rmdir(folder_.c_str());
    }

    // Runs in the cgroup: the shell moves itself in, then becomes the tool.
    harness::runoptions inside() const {
        harness::runoptions ro;
        ro.prefix = {"/bin/sh", "-c",
                     "echo $$ > " + folder_ + "/cgroup.procs && exec \"$0\" \"$@\""};
        return ro;
    }

    bool made = false;
    std::string why;

private:
    static bool write(const std::string &file, const std::string &text) {
        std::ofstream f(file);
        f << text;
        f.close();
        return bool(f);
    }
    std::string folder_;
};

class cgrouplimit : public harness::scratch {};

TEST_F(cgrouplimit, withoutmthelimitisthecgroupslessitsmargin) {
    memorycgroup group;
    if (!group.made)
        GTEST_SKIP() << "skipped: " << group.why;
    harness::result r = harness::run({"--version"}, group.inside());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n-M by default: 32 MiB (this process's cgroup allows 64 MiB)\n"),
              std::string::npos)
        << r.out;

    // One 65536 x 65536 tile: 4 GiB of indices, refused at the limit in use.
    harness::writehugetile(in());
    for (const auto &[options, limit] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{{{}, "32"},
                                                                       {{"-M", "2048"}, "2048"}}) {
        std::vector<std::string> args = options;
        args.push_back(in());
        args.push_back(out());
        r = harness::run(args, group.inside());
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("over the limit of " + limit + " MiB; raise it with -M.\n"),
                  std::string::npos)
            << r.err;
    }
    // A small image goes through within it.
    fixture::write(in(), fixture::image{});
    r = harness::run({in(), out()}, group.inside());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(fixture::image{}, fixture::narrow()));
}

}  // namespace
