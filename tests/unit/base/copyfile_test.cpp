// copybytes, apart from the runs: the first bytes of a file, wherever the
// descriptors' positions stand, through the kernel's copy or, where it
// cannot copy, reads and writes that go on past short writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "copyfile.h"
#include "harness.h"

namespace {

class copybytes : public harness::scratch {
protected:
    // A source of `size` random bytes with its position moved past the
    // start, which the copy must not follow.
    int source(size_t size) {
        bytes_.resize(size);
        std::mt19937 random(7);
        for (char &c : bytes_)
            c = static_cast<char>(random());
        harness::writefile(path("from"), bytes_);
        const int fd = ::open(path("from").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        ::lseek(fd, static_cast<off_t>(size / 2), SEEK_SET);
        return fd;
    }
    int target(int flags, const std::string &before = "") {
        harness::writefile(path("to"), before);
        const int fd = ::open(path("to").c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }
    std::string bytes_;
};

// Into the start of a file, over longer old contents (which stay beyond
// the copy), and at the position of one opened for appending, where the
// kernel's copy is refused and reading and writing take over.
TEST_F(copybytes, thefirstbytesgoatthestartoratthefileposition) {
    const size_t size = (size_t{3} << 20) + 12345;  // many pieces of the fallback
    const int from = source(size + 100);
    const std::string old(size + 50, 'x');
    int to = target(O_WRONLY, old);
    ::lseek(to, 1000, SEEK_SET);
    ASSERT_EQ(quorbel::copybytes(from, to, size, true), 0);
    ::close(to);
    EXPECT_EQ(harness::readfile(path("to")), bytes_.substr(0, size) + old.substr(size));

    to = target(O_WRONLY | O_APPEND, "head");
    ASSERT_EQ(quorbel::copybytes(from, to, size, false), 0);
    ::close(to);
    EXPECT_EQ(harness::readfile(path("to")), "head" + bytes_.substr(0, size));

    to = target(O_WRONLY);
    ASSERT_EQ(quorbel::copybytes(from, to, 0, true), 0);  // nothing at all
    ::close(to);
    EXPECT_EQ(harness::readfile(path("to")), "");
    ::close(from);
}

// Through a pipe, where the kernel's copy may be refused and the writes
// come out in pieces as the reader takes them.
TEST_F(copybytes, throughapipeeverybytearrivesinorder) {
    const size_t size = (size_t{1} << 20) + 3;
    const int from = source(size);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ends[0]);
        ::_exit(quorbel::copybytes(from, ends[1], size, false));
    }
    ::close(ends[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, bytes_);
    ::close(from);
}

// The errors: a source shorter than asked gives EIO, a target that cannot
// be written its errno, and a write cut short by the file size limit goes
// on to the limit's error with every byte before it in place.
TEST_F(copybytes, failuresgivetheirerrno) {
    const int from = source(100000);
    int to = target(O_WRONLY);
    EXPECT_EQ(quorbel::copybytes(from, to, 100001, true), EIO);
    ::close(to);
    to = target(O_RDONLY);
    EXPECT_EQ(quorbel::copybytes(from, to, 1000, true), EBADF);
    EXPECT_EQ(quorbel::copybytes(from, to, 1000, false), EBADF);
    ::close(to);
    for (bool positioned : {true, false}) {
        to = target(O_WRONLY);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{70000, 70000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::_exit(quorbel::copybytes(from, to, 100000, positioned));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EFBIG) << status;
        ::close(to);
        EXPECT_EQ(harness::readfile(path("to")), bytes_.substr(0, 70000)) << positioned;
    }
    ::close(from);
}

}  // namespace
