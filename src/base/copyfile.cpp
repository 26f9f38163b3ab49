#include "copyfile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wholeio.h"

namespace quorbel {

namespace {

constexpr size_t chunk = size_t{1} << 30;   // per call to the kernel's copy
constexpr size_t piece = size_t{64} << 10;  // per read and write otherwise

// Whether a failed copy_file_range means only that the kernel cannot copy
// between these two files (a pipe, another file system, a file opened for
// appending), so that reading and writing will do.
bool cannotcopyinkernel(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
           err == ETXTBSY;
}

}  // namespace

int copybytes(int from, int to, uint64_t size, bool positioned) {
    off_t in = 0, out = 0;
    bool inkernel = true;
    uint8_t buffer[piece];  // not from the heap, which may be exhausted
    while (static_cast<uint64_t>(in) < size) {
        const uint64_t left = size - static_cast<uint64_t>(in);
        if (inkernel) {
            const ssize_t n =
                ::copy_file_range(from, &in, to, positioned ? &out : nullptr,
                                  static_cast<size_t>(std::min<uint64_t>(left, chunk)), 0);
            if (n > 0)
                continue;
            if (n == 0)
                return EIO;
            if (errno == EINTR)
                continue;
            if (!cannotcopyinkernel(errno))
                return errno;
            inkernel = false;
            continue;
        }
        const ssize_t n = readupto(from, buffer,
                                   static_cast<size_t>(std::min<uint64_t>(left, piece)),
                                   static_cast<uint64_t>(in));
        if (n <= 0)
            return n < 0 ? errno : EIO;
        const size_t got = static_cast<size_t>(n);
        if (const int err = positioned ? writeallat(to, buffer, got, static_cast<uint64_t>(out))
                                       : writeall(to, buffer, got))
            return err;
        in += n;
        out += n;
    }
    return 0;
}

}  // namespace quorbel
