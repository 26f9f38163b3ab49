// Replacing an existing output does what a plain create would, wherever
// the rename over it cannot: a directory the user cannot write, a bind
// mount, a name too long for the temporary file's, an owner the rename
// would lose, a dangling symbolic link. A failed run still leaves the old
// file byte for byte as it was, and nothing else behind.
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "destination.h"
#include "fixture.h"
#include "harness.h"

namespace {

const std::string oldoutput = "the old output, which must stay as it was";
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

class replace : public harness::scratch {
protected:
    void SetUp() override {
        harness::scratch::SetUp();
        // Open to other users, with a TMPDIR that anyone can write.
        ASSERT_EQ(chmod(path("").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("tmp").c_str(), 0777), 0);
        ASSERT_EQ(chmod(path("tmp").c_str(), 0777), 0);
        img_.width = 600;
        img_.length = 400;
        fixture::write(in(), img_);
        chmod(in().c_str(), 0644);
    }

    harness::runoptions options(std::vector<std::string> prefix = {}) {
        harness::runoptions ro;
        ro.prefix = std::move(prefix);
        ro.environment.push_back("TMPDIR=" + path("tmp"));
        return ro;
    }

    // Runs as nobody, or skips the test when that cannot be done.
    std::vector<std::string> asnobody() {
        const std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=65534",
                                                 "--regid=65534", "--clear-groups"};
        if (geteuid() != 0 || harness::run({"--version"}, options(prefix)).status != 0)
            return {};
        return prefix;
    }

    void expectconverted(const std::string &file) {
        EXPECT_EQ(harness::readrgb(file).rgb, fixture::expected(img_, fixture::narrow()));
    }

    void expectnothingintmp() {
        EXPECT_EQ(harness::listdir(path("tmp")), std::vector<std::string>{});
    }

    fixture::image img_;
};

struct stat statof(const std::string &file) {
    struct stat st {};
    lstat(file.c_str(), &st);
    return st;
}

TEST_F(replace, awritablefileinadirectorytheusercannotwriteiscopiedover) {
    const std::vector<std::string> prefix = asnobody();
    if (prefix.empty())
        GTEST_SKIP() << "cannot run as nobody (needs root and setpriv)";
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    const std::string target = path("ro/out.tif");
    harness::writefile(target, oldoutput);
    ASSERT_EQ(chown(target.c_str(), nobody, nogroup), 0);
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    const ino_t inode = statof(target).st_ino;

    // A failed run leaves it as it was.
    harness::result r = harness::run({"-c", "zip:9", in(), target}, options(prefix));
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_EQ(harness::readfile(target), oldoutput);

    r = harness::run({in(), target}, options(prefix));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectconverted(target);
    const struct stat st = statof(target);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(harness::listdir(path("ro")), std::vector<std::string>{"out.tif"});
    expectnothingintmp();

    // A new file there cannot be made, as a plain create could not.
    r = harness::run({in(), path("ro/new.tif")}, options(prefix));
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, path("ro/new.tif") + ": Cannot create the output: Permission denied\n");
    EXPECT_EQ(harness::listdir(path("ro")), std::vector<std::string>{"out.tif"});
    expectnothingintmp();
}

TEST_F(replace, theownerandgroupofareplacedfilearekept) {
    const std::vector<std::string> prefix = asnobody();
    if (prefix.empty())
        GTEST_SKIP() << "cannot run as nobody (needs root and setpriv)";
    // Root replacing nobody's file: the rename, with the owner given back.
    harness::writefile(out(), oldoutput);
    ASSERT_EQ(chown(out().c_str(), nobody, nogroup), 0);
    ASSERT_EQ(chmod(out().c_str(), 0640), 0);
    const ino_t before = statof(out()).st_ino;
    harness::result r = harness::run({in(), out()}, options());
    EXPECT_EQ(r.status, 0) << r.err;
    expectconverted(out());
    struct stat st = statof(out());
    EXPECT_NE(st.st_ino, before);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nogroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Nobody replacing root's writable file, in a directory nobody may
    // write, sticky or not: the owner cannot be given back, so the file is
    // copied over and stays root's.
    for (mode_t dirmode : {mode_t{0777}, mode_t{01777}}) {
        SCOPED_TRACE(dirmode);
        const std::string dir = path(dirmode == 0777 ? "open" : "sticky");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), dirmode), 0);
        const std::string target = dir + "/out.tif";
        harness::writefile(target, oldoutput);
        ASSERT_EQ(chmod(target.c_str(), 0666), 0);
        const ino_t inode = statof(target).st_ino;
        r = harness::run({"-c", "zip:9", in(), target}, options(prefix));
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(harness::readfile(target), oldoutput);
        r = harness::run({in(), target}, options(prefix));
        EXPECT_EQ(r.status, 0) << r.err;
        expectconverted(target);
        st = statof(target);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(harness::listdir(dir), std::vector<std::string>{"out.tif"});
        expectnothingintmp();
    }
}

// The words that run the tool in a mount namespace of its own after
// `mounts` (a shell command on $1 and $2), then print the output: so that
// what the run left under the mount is seen. Empty when such a namespace
// cannot be had.
std::vector<std::string> inmountnamespace(const std::string &mounts, const std::string &one,
                                          const std::string &two) {
    if (harness::run({"--version"}, {}).status != 0 ||
        std::system("/usr/bin/unshare -m --propagation private /bin/true 2>/dev/null") != 0)
        return {};
    return {"/usr/bin/unshare",
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "a=$1; b=$2; shift 2; " + mounts + " || exit 99; \"$@\"; s=$?; cat \"$b\"; exit $s",
            "sh",
            one,
            two};
}

TEST_F(replace, abindmountedoutputiscopiedoverinplace) {
    const std::string host = path("host.tif");
    const std::vector<std::string> prefix =
        inmountnamespace("mount --bind \"$a\" \"$b\"", host, out());
    if (prefix.empty())
        GTEST_SKIP() << "no mount namespace here (unshare -m refused)";
    harness::writefile(host, oldoutput);
    harness::writefile(out(), "under the mount");
    const ino_t inode = statof(host).st_ino;
    harness::result r = harness::run({"-c", "zip:9", in(), out()}, options(prefix));
    if (r.status == 99)
        GTEST_SKIP() << "mount --bind refused";
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, oldoutput);
    r = harness::run({in(), out()}, options(prefix));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectconverted(host);
    EXPECT_EQ(statof(host).st_ino, inode);
    EXPECT_EQ(harness::readfile(out()), "under the mount");
    EXPECT_EQ(harness::listdir(path("")),
              (std::vector<std::string>{"host.tif", "in.tif", "out.tif", "tmp"}));
    expectnothingintmp();
}

TEST_F(replace, acopythatcannothaveroomleavestheoldfileasitwas) {
    ASSERT_EQ(mkdir(path("small").c_str(), 0755), 0);
    const std::vector<std::string> prefix =
        inmountnamespace("mount -t tmpfs -o size=64k tmpfs \"$a\" && printf old > \"$a/f\" && "
                         "mount --bind \"$a/f\" \"$b\"",
                         path("small"), out());
    if (prefix.empty())
        GTEST_SKIP() << "no mount namespace here (unshare -m refused)";
    harness::writefile(out(), "under the mount");
    const harness::result r = harness::run({"-c", "none", in(), out()}, options(prefix));
    if (r.status == 99)
        GTEST_SKIP() << "mounting a tmpfs refused";
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, out() + ": No space left on device\n");
    EXPECT_EQ(r.out, "old");
    EXPECT_EQ(harness::listdir(path("")),
              (std::vector<std::string>{"in.tif", "out.tif", "small", "tmp"}));
    expectnothingintmp();
}

// ramfs cannot hold room for a file (no fallocate): the copy over a
// bind-mounted file there says, before it copies, that a full disk would
// leave the file incomplete; -q silences it as any warning.
TEST_F(replace, acopywhereroomcannotbeheldwarnsfirst) {
    ASSERT_EQ(mkdir(path("ram").c_str(), 0755), 0);
    const std::vector<std::string> prefix = inmountnamespace(
        "mount -t ramfs ramfs \"$a\" && printf old > \"$a/f\" && mount --bind \"$a/f\" \"$b\"",
        path("ram"), out());
    if (prefix.empty())
        GTEST_SKIP() << "no mount namespace here (unshare -m refused)";
    harness::writefile(out(), "under the mount");
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        std::vector<std::string> args = {in(), out()};
        if (quiet)
            args.insert(args.begin(), "-q");
        const harness::result r = harness::run(args, options(prefix));
        if (r.status == 99)
            GTEST_SKIP() << "mounting a ramfs refused";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, quiet ? std::string()
                               : out() + ": Warning, room for the copy over the existing file "
                                         "cannot be set aside (Operation not supported); a full "
                                         "disk during the copy would leave the file incomplete.\n");
        harness::writefile(path("copied.tif"), r.out);
        expectconverted(path("copied.tif"));
    }
    EXPECT_EQ(harness::readfile(out()), "under the mount");
    expectnothingintmp();
}

// The rule behind that warning, for the file systems no test here can
// mount: room that fallocate could not hold, a file system that writes
// changed blocks anew, blocks still shared with another file.
TEST(roomforcopy, onlyheldroomontherewrittenblocksisclaimed) {
    using quorbel::copyroom;
    constexpr uint32_t ext4 = 0xEF53, xfs = 0x58465342, btrfs = 0x9123683E, zfs = 0x2FC12FC1,
                       bcachefs = 0xCA451A4E;
    struct c {
        int claimerror;
        uint32_t filesystem;
        bool shared;
        copyroom want;
    } const cases[] = {
        {0, ext4, false, copyroom::claimed},
        {0, xfs, false, copyroom::claimed},
        {0, xfs, true, copyroom::shared},  // a reflink copy left shared
        {0, btrfs, false, copyroom::copyonwrite},
        {0, zfs, false, copyroom::copyonwrite},
        {0, bcachefs, true, copyroom::copyonwrite},
        {EOPNOTSUPP, ext4, false, copyroom::unclaimed},  // ext2, through the ext4 driver
        {EIO, xfs, false, copyroom::unclaimed},
        {ENOSPC, btrfs, false, copyroom::refused},
        {EDQUOT, ext4, false, copyroom::refused},
        {EFBIG, xfs, true, copyroom::refused},
    };
    for (const c &k : cases)
        EXPECT_EQ(quorbel::roomforcopy(k.claimerror, k.filesystem, k.shared), k.want)
            << k.claimerror << " " << std::hex << k.filesystem << " " << k.shared;
}

TEST_F(replace, longnamesarereplacedatomically) {
    const long namemax = pathconf(path("").c_str(), _PC_NAME_MAX);
    ASSERT_GT(namemax, 16);
    for (long length : {namemax - 15, namemax - 14, namemax - 5, namemax}) {
        SCOPED_TRACE(length);
        const std::string name(static_cast<size_t>(length) - 4, 'n');
        const std::string target = path(name + ".tif");
        for (bool exists : {false, true}) {
            unlink(target.c_str());
            if (exists)
                harness::writefile(target, oldoutput);
            const ino_t before = statof(target).st_ino;
            const harness::result r = harness::run({in(), target}, options());
            EXPECT_EQ(r.status, 0) << r.err;
            expectconverted(target);
            if (exists) {
                EXPECT_NE(statof(target).st_ino, before);  // renamed over, not copied
            }
            EXPECT_EQ(harness::listdir(path("")),
                      (std::vector<std::string>{"in.tif", name + ".tif", "tmp"}));
        }
        unlink(target.c_str());
    }
    // A name too long for the directory fails as a plain create would.
    const std::string toolong = path(std::string(static_cast<size_t>(namemax) + 1, 'n'));
    const harness::result r = harness::run({in(), toolong}, options());
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, toolong + ": Cannot create the output: File name too long\n");
    EXPECT_EQ(harness::listdir(path("")), (std::vector<std::string>{"in.tif", "tmp"}));
}

TEST_F(replace, apathwithnoroomforthetemporarynameisconvertedintmpdir) {
    // Directories nested until the output's path is PATH_MAX - 1 bytes with
    // a one-letter name: no temporary name fits beside it.
    const std::string target = harness::deepestname(dir());
    ASSERT_EQ(target.size(), size_t{PATH_MAX - 1});
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists);
        unlink(target.c_str());
        if (exists)
            harness::writefile(target, oldoutput);
        const ino_t before = statof(target).st_ino;
        harness::result r = harness::run({"-c", "zip:9", in(), target}, options());
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(harness::exists(target), exists);
        if (exists) {
            EXPECT_EQ(harness::readfile(target), oldoutput);
        }
        r = harness::run({in(), target}, options());
        EXPECT_EQ(r.status, 0) << r.err;
        expectconverted(target);
        if (exists) {
            EXPECT_EQ(statof(target).st_ino, before);  // copied over
        }
        EXPECT_EQ(harness::listdir(target.substr(0, target.size() - 2)),
                  std::vector<std::string>{"x"});
        expectnothingintmp();
    }
}

TEST_F(replace, adanglinglinkmakesthefileitnames) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    struct c {
        std::string what;
        std::vector<std::pair<std::string, std::string>> links;  // name, what it names
        std::string made;                                        // "" for a failure
        std::string message;
    } const cases[] = {
        {"one link", {{"out.tif", "target.tif"}}, "target.tif", ""},
        {"a chain into a directory", {{"out.tif", "l2"}, {"l2", "sub/t.tif"}}, "sub/t.tif", ""},
        {"a missing directory",
         {{"out.tif", "nodir/t.tif"}},
         "",
         ": Cannot create the output: No such file or directory\n"},
        {"a loop",
         {{"out.tif", "out.tif"}},
         "",
         ": Cannot create the output: Too many levels of symbolic links\n"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        for (const auto &[name, target] : k.links)
            ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
        // A failed run makes nothing.
        harness::result r = harness::run({"-c", "zip:9", in(), out()}, options());
        EXPECT_EQ(r.status, 254);
        if (!k.made.empty()) {
            EXPECT_FALSE(harness::exists(path(k.made)));
        }
        harness::runoptions ro = options();
        ro.umask = 027;
        r = harness::run({in(), out()}, ro);
        EXPECT_TRUE(S_ISLNK(statof(out()).st_mode));
        if (k.made.empty()) {
            EXPECT_EQ(r.status, 254);
            EXPECT_EQ(r.err, out() + k.message);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            const struct stat st = statof(path(k.made));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            expectconverted(out());
            unlink(path(k.made).c_str());
        }
        for (const auto &link : k.links)
            unlink(path(link.first).c_str());
        EXPECT_EQ(harness::listdir(path("")), (std::vector<std::string>{"in.tif", "sub", "tmp"}));
        EXPECT_EQ(harness::listdir(path("sub")), std::vector<std::string>{});
    }
}

}  // namespace
