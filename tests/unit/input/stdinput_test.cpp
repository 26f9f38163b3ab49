// Standard input held whole: in memory up to the limit, then in an unnamed
// temporary file; every byte, seekable from 0, and nothing left on disk.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "stdinput.h"

namespace {

// Spools standard input through quorbel::spoolstandardinput and checks the descriptor that comes
// back, or the message on failure. A thread writes patterned bytes into a pipe while descriptors 0
// and 2 are redirected for the length of the call, so the messages land in a file that is read
// afterwards. The fixture points TMPDIR at an empty directory of its own, where any file left
// behind would be seen.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    // The multiplier is odd, so the pattern repeats only every 2 MiB, and a block lost or moved by
    // less than that shows.
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

// Puts `fd` in the place of descriptor `target` until the end of the scope.
class redirected {
public:
    // The old target is duplicated before dup2 replaces it. The object takes over fd and closes
    // it, so target becomes its only holder here.
    redirected(int target, int fd) : target_(target), saved_(dup(target)) {
        dup2(fd, target);
        close(fd);
    }
    // Putting the saved descriptor back also closes what stood in its place. For a pipe's read
    // end, that is what makes a blocked writer fail and stop.
    ~redirected() {
        dup2(saved_, target_);
        close(saved_);
    }

private:
    int target_, saved_;
};

struct spooled {
    int fd = -1;
    std::string err;
};

// Feeds `bytes` through a pipe on standard input and spools it, with the
// messages caught. A spool that fails stops reading, so the writer then
// meets a closed pipe.
spooled spoolthroughpipe(const std::string &bytes, uint64_t limit, const std::string &errpath) {
    // Without this a write to the closed pipe would kill the test process; ignored, it makes write
    // return -1. The old handler comes back only after the writer is joined.
    const auto oldpipe = signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    // A pipe holds a limited amount, so writing a large input from the reading thread would block
    // for good.
    std::thread writer([&bytes, end = ends[1]] {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(end, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // The reader meets the end of its input only once the write end is closed.
        close(end);
    });
    spooled s;
    {
        redirected in(STDIN_FILENO, ends[0]);
        redirected err(STDERR_FILENO, open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        s.fd = quorbel::spoolstandardinput(limit);
    }
    // The join must follow the scope above: if spooling failed early, the writer is freed only
    // when the read end closes there.
    writer.join();
    signal(SIGPIPE, oldpipe);
    s.err = harness::readfile(errpath);
    return s;
}

// Reads from the current offset, so it returns the whole content only when the descriptor stands
// at 0.
std::string readall(int fd) {
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    return bytes;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class stdinput : public harness::scratch {
protected:
    void SetUp() override {
        harness::scratch::SetUp();
        ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
        // The text is copied before setenv, which may invalidate the pointer getenv returned.
        const char *old = std::getenv("TMPDIR");
        oldtmpdir_ = old ? old : "";
        hadtmpdir_ = old != nullptr;
        setenv("TMPDIR", path("tmp").c_str(), 1);
    }
    void TearDown() override {
        if (hadtmpdir_)
            setenv("TMPDIR", oldtmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        harness::scratch::TearDown();
    }

private:
    std::string oldtmpdir_;
    // Tells an unset TMPDIR from an empty one, so that TearDown restores either exactly.
    bool hadtmpdir_ = false;
};

TEST_F(stdinput, holdseverybyteinmemoryuptothelimitandinanunnamedfilebeyond) {
    constexpr uint64_t limit = 64 << 10;
    struct c {
        size_t size;
        uint64_t limit;
        bool inmemory;
    };
    // The limit itself still fits in memory and one byte more does not; with a limit of 0 a single
    // byte already goes to a file.
    const std::vector<c> cases = {
        {0, limit, true},
        {1, 0, false},
        {limit, limit, true},
        {limit + 1, limit, false},
        {(3 << 20) + 17, limit, false},  // many reads past the limit
        {(3 << 20) + 17, 8 << 20, true},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + " bytes, limit " + std::to_string(k.limit));
        const std::string bytes = pattern(k.size);
        const spooled s = spoolthroughpipe(bytes, k.limit, path("err"));
        ASSERT_GE(s.fd, 0) << s.err;
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(lseek(s.fd, 0, SEEK_CUR), 0);
        char target[4096] = {};
        ASSERT_GT(
            readlink(("/proc/self/fd/" + std::to_string(s.fd)).c_str(), target, sizeof target - 1),
            0);
        // Linux shows a memory file's link as /memfd: and a name, so this prefix tells which of
        // the two stores was used.
        EXPECT_EQ(std::string(target).rfind("/memfd:", 0) == 0, k.inmemory) << target;
        EXPECT_TRUE(entries(path("tmp")).empty());  // no name reaches the file
        EXPECT_TRUE(readall(s.fd) == bytes) << "the bytes differ";
        // Seekable: the end, and back into the middle.
        EXPECT_EQ(lseek(s.fd, 0, SEEK_END), static_cast<off_t>(k.size));
        if (k.size > 10) {
            char two[2];
            ASSERT_EQ(pread(s.fd, two, 2, static_cast<off_t>(k.size / 2)), 2);
            EXPECT_EQ(std::string(two, 2), bytes.substr(k.size / 2, 2));
        }
        EXPECT_NE(fcntl(s.fd, F_GETFD) & FD_CLOEXEC, 0);
        close(s.fd);
    }
}

TEST_F(stdinput, failuresnamestandardinputandleavenothing) {
    const std::string missing = path("tmp/missing");
    setenv("TMPDIR", missing.c_str(), 1);
    // 1 MiB is far past the limit of 4096, so a temporary file is needed, and its directory does
    // not exist.
    spooled s = spoolthroughpipe(pattern(1 << 20), 4096, path("err"));
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.err, "standard input: Cannot keep it in a temporary file in " + missing +
                         ": No such file or directory\n");

    setenv("TMPDIR", path("tmp").c_str(), 1);
    struct c {
        int fd;
        std::string err;
    };
    // The second descriptor is open for writing only, so reading it fails. Its file exists because
    // the spool above wrote its messages there.
    const std::vector<c> cases = {
        {open(path("tmp").c_str(), O_RDONLY | O_DIRECTORY),
         "standard input: Is a directory, not a TIFF file.\n"},
        {open(path("err").c_str(), O_WRONLY), "standard input: Cannot read: Bad file descriptor\n"},
    };
    for (const c &k : cases) {
        int fd;
        {
            redirected in(STDIN_FILENO, k.fd);
            redirected err(STDERR_FILENO,
                           open(path("err2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            fd = quorbel::spoolstandardinput(1 << 20);
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(harness::readfile(path("err2")), k.err);
    }
    EXPECT_TRUE(entries(path("tmp")).empty());
}

}  // namespace
