// What a run leaves on disk: a complete output under its name, or the disk
// as it was, whatever stops the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "fixture.h"
#include "harness.h"
#include "plan.h"
#include "sizes.h"

namespace {

// Drives the tool through success, failure, signals, races and special files, and judges it by
// what is on disk afterwards as well as by its status. existing() plants an output and returns its
// inode before a run; expectuntouched() takes that inode afterwards and compares content, inode
// and the full directory listing, which shows a rewrite, a replacement or a leftover temporary
// file. Tests on pipes and devices hold the output against the one a regular file received. The
// memory tests at the end require a refusal that states a figure, and look at peak memory to see
// that it came before any large allocation.
class output : public harness::scratch {
protected:
    // Writes "keep me" as the output and gives its inode.
    ino_t existing() {
        harness::writefile(out(), "keep me");
        struct stat st;
        stat(out().c_str(), &st);
        return st.st_ino;
    }

    // The output is untouched and nothing else is left beside it.
    void expectuntouched(ino_t inode, const std::vector<std::string> &others = {"in.tif"}) {
        EXPECT_EQ(harness::readfile(out()), "keep me");
        struct stat st;
        ASSERT_EQ(stat(out().c_str(), &st), 0);
        // Equal content would not be enough: a file replaced by an identical one has a new inode.
        EXPECT_EQ(st.st_ino, inode);
        std::vector<std::string> want = others;
        want.push_back("out.tif");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(harness::listdir(path("")), want);
    }
};

// Overwrites the middle of strip `strip` of the TIFF at `path` with junk.
void corruptstrip(const std::string &path, uint32_t strip) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const uint64_t offset = TIFFGetStrileOffset(tif, strip);
    const uint64_t bytes = TIFFGetStrileByteCount(tif, strip);
    // The handle is closed before the file is rewritten; only the offset and the length are needed
    // from it.
    TIFFClose(tif);
    std::string whole = harness::readfile(path);
    // The first two bytes stay, so a zlib stream keeps its header and fails in its data instead.
    // The end is exclusive, which leaves the neighbouring strips whole, and a strip of two bytes
    // or fewer is not changed.
    for (uint64_t i = offset + 2; i < offset + bytes; i++)
        whole[i] = static_cast<char>(0xA5 ^ i);
    harness::writefile(path, whole);
}

fixture::image large() {
    // 2000 x 2000 pixels make 12,000,000 bytes of RGB from 125 strips, well over the small file
    // and memory limits the tests set.
    fixture::image img;
    img.width = 2000;
    img.length = 2000;
    img.rowsperstrip = 16;
    return img;
}

TEST_F(output, afailedrunleavestheexistingfileandnothingelse) {
    fixture::image small;
    small.width = 300;
    small.length = 200;
    small.rowsperstrip = 10;
    fixture::image deflated = small;
    deflated.compression = COMPRESSION_ADOBE_DEFLATE;
    struct c {
        std::string what;
        fixture::image img;
        std::vector<std::string> options;
        int status;
        long long filesizelimit;
    };
    // Status 255 marks a fault of the input or the memory limit, 254 one of the options or the
    // output. Uncompressed pixels take 300 * 200 * 3 = 180,000 bytes, so a limit of 180,100 has
    // room for them but not for the directory as well; 50,000 runs out among the pixels. A limit
    // of -1 is given where none is wanted.
    const std::vector<c> cases = {
        {"a corrupt strip in the middle", deflated, {}, 255, -1},
        {"an undecodable codec", small, {}, 255, -1},
        {"a refused predictor", small, {"-c", "zip:9"}, 254, -1},
        {"a floating-point predictor", small, {"-c", "lzw:3"}, 254, -1},
        {"a full disk", small, {}, 254, 50000},
        {"a full disk at the directory", small, {"-c", "none"}, 254, 180100},
        {"the memory limit", large(), {"-M", "1"}, 255, -1},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        for (bool before : {true, false}) {
            // Clears what the previous pass left, so the pass without an existing output really
            // starts without one.
            unlink(out().c_str());
            const ino_t inode = before ? existing() : 0;
            fixture::write(in(), k.img);
            // The damage is done after the input is written anew, since each pass overwrites it.
            // Strip 10 of 20 lets the run get under way before it fails.
            if (k.what == "a corrupt strip in the middle")
                corruptstrip(in(), 10);
            if (k.what == "an undecodable codec") {
                std::string bytes = harness::readfile(in());
                // Were the tag not patched, the case would run on an intact image and test
                // nothing.
                ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_COMPRESSION, 34712));
                harness::writefile(in(), bytes);
            }
            auto args = k.options;
            args.push_back(in());
            args.push_back(out());
            const harness::result r = harness::run(args, {k.filesizelimit});
            EXPECT_EQ(r.status, k.status) << r.err;
            if (before)
                expectuntouched(inode);
            else
                EXPECT_EQ(harness::listdir(path("")), std::vector<std::string>{"in.tif"});
        }
    }
}

TEST_F(output, failuresnamethecausewithitsreason) {
    fixture::image img = large();
    fixture::write(in(), img);
    // The second argument caps the size of files the run may write, at 100,000 bytes here.
    harness::result r = harness::run({in(), out()}, {100000});
    EXPECT_EQ(r.status, 254);
    EXPECT_NE(r.err.find(out() + ": File too large\n"), std::string::npos) << r.err;

    r = harness::run({"-M", "1", in(), out()});
    EXPECT_EQ(r.status, 255);
    // The figure depends on the process as well as the image, so it is read back from the message
    // to check the wording, and its size is checked apart.
    EXPECT_EQ(r.err, in() + ": The conversion needs " + std::to_string(harness::neededmib(r.err)) +
                         " MiB of memory, over the limit of 1 MiB; raise it with -M.\n");
    EXPECT_GT(harness::neededmib(r.err), 4u);

    // This step comes last because it spoils the input that the two runs above still need.
    std::string bytes = harness::readfile(in());
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_COMPRESSION, 34712));
    harness::writefile(in(), bytes);
    r = harness::run({in(), out()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, in() + ": Sorry, this libtiff cannot decode compression 34712.\n");
}

TEST_F(output, asignalremovesthetemporaryfileandendstherunasitwould) {
    fixture::image img = large();
    // 6000 rows at one row a strip give the run 6000 strips to compress, so it is still busy when
    // the signal comes.
    img.length = 6000;
    fixture::write(in(), img);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        const ino_t inode = existing();
        harness::runoptions ro;
        ro.signal = sig;
        // Ties the signal to the temporary file beside the output, whose name begins with
        // .out.tif., so that there is something to clean up.
        ro.signalwhen = path(".out.tif.");
        const harness::result r = harness::run({"-c", "zip:2", "-r", "1", in(), out()}, ro);
        // 128 plus the signal's number is how a shell reports a process killed by it: 143 for
        // SIGTERM, 130 for SIGINT, 129 for SIGHUP.
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        expectuntouched(inode);
    }
}

TEST_F(output, runswritingthesameoutputatoncegiveonewholeimage) {
    fixture::image a;
    a.width = 500;
    a.length = 400;
    fixture::image b = a;
    b.map = fixture::narrow();
    fixture::write(path("a.tif"), a);
    fixture::write(path("b.tif"), b);
    const auto wanta = fixture::expected(a, fixture::narrow());
    const auto wantb = fixture::expected(b, fixture::narrow());
    // A race may not show in one round, so the pair is run ten times over the same output.
    for (int i = 0; i < 10; i++) {
        // launch::async forces a thread for each run; a deferred one would start only at get(),
        // and the two would not overlap.
        auto first = std::async(std::launch::async, [&] {
            return harness::run({"-r", "1", path("a.tif"), out()});
        });
        auto second = std::async(std::launch::async, [&] {
            return harness::run({"-C", "8", "-r", "1", path("b.tif"), out()});
        });
        // Both runs must have ended before the directory is listed, or a temporary file still in
        // use would count as a leftover.
        EXPECT_EQ(first.get().status, 0);
        EXPECT_EQ(second.get().status, 0);
        const harness::rgbimage got = harness::readrgb(out());
        ASSERT_TRUE(got.ok);
        EXPECT_TRUE(got.rgb == wanta || got.rgb == wantb);
        EXPECT_EQ(harness::listdir(path("")),
                  (std::vector<std::string>{"a.tif", "b.tif", "out.tif"}));
    }
}

TEST_F(output, linksandpermissions) {
    fixture::image img;
    fixture::write(in(), img);
    const auto want = fixture::expected(img, fixture::narrow());
    // A hard link: the other name keeps the old content.
    harness::writefile(path("other.tif"), "old");
    // Both names now share one inode, so writing into the output in place would change the other
    // name too.
    ASSERT_EQ(link(path("other.tif").c_str(), out().c_str()), 0);
    ASSERT_EQ(harness::run({in(), out()}).status, 0);
    EXPECT_EQ(harness::readfile(path("other.tif")), "old");
    EXPECT_EQ(harness::readrgb(out()).rgb, want);
    // A symbolic link stays a link to the file it names, which is replaced.
    unlink(out().c_str());
    // The relative target is resolved from the link's own directory, not from the working
    // directory of the run.
    ASSERT_EQ(symlink("other.tif", out().c_str()), 0);
    ASSERT_EQ(harness::run({in(), out()}).status, 0);
    struct stat st;
    // lstat describes the link itself; stat would follow it and could not tell whether the link
    // had been replaced by a file.
    ASSERT_EQ(lstat(out().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(harness::readrgb(path("other.tif")).rgb, want);
    unlink(out().c_str());
    unlink(path("other.tif").c_str());
    // A new file gets 0666 less the umask; a replaced one keeps its mode.
    for (auto [mask, mode] : {std::pair{022, 0644}, std::pair{077, 0600}, std::pair{0, 0666}}) {
        // The file has to go first, since an output that is replaced would keep its old mode and
        // hide the umask.
        unlink(out().c_str());
        harness::runoptions ro;
        ro.umask = mask;
        ASSERT_EQ(harness::run({in(), out()}, ro).status, 0);
        ASSERT_EQ(stat(out().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << mask;
    }
    // 0640 differs from each mode in the loop above, so it can only come from the file being
    // replaced.
    chmod(out().c_str(), 0640);
    ASSERT_EQ(harness::run({in(), out()}).status, 0);
    ASSERT_EQ(stat(out().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What a run writes into the named pipe `fifo`, read as it comes until
// `ended` is set after the run, so that a run that never opens the pipe
// cannot hang the test.
std::string readpipe(const std::string &fifo, const std::atomic<bool> &ended) {
    // Without O_NONBLOCK, opening a pipe for reading waits for a writer, which may never come. A
    // failed open skips the loop and gives an empty string.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::string bytes;
    char buffer[1 << 16];
    for (bool last = false; fd >= 0;) {
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, 20);
        // A positive count is data, zero means no writer has the pipe open, and a negative count
        // usually means a writer with nothing ready.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (last)
            break;
        // Read after the empty read, not before it: the run may write its last bytes and end
        // between the two. One more pass then collects them, and the loop stops only at the next
        // empty read.
        last = ended.load();  // one more read after the run has ended
        if (n == 0)
            usleep(10000);  // no writer yet, or gone
    }
    if (fd >= 0)
        close(fd);
    return bytes;
}

// A page followed by its internal mask: one bit a pixel, NewSubfileType 4.
void writewithmask(const std::string &path, const fixture::image &img) {
    // The copy keeps the page's size and layout, so the mask covers it pixel for pixel.
    fixture::image mask = img;
    mask.bitspersample = 1;
    mask.photometric = PHOTOMETRIC_MASK;
    mask.hascolormap = false;
    mask.fields = [](TIFF *tif) { TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_MASK); };
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    fixture::writepage(tif, img);
    // Closes the page's directory, so that the next page written becomes a second one.
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    fixture::writepage(tif, mask);
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    TIFFClose(tif);
}

// The directories of the TIFF at `path` when libtiff decodes every block
// of every one of them; 0 when it cannot.
int decodeddirectories(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return 0;
    int n = 0;
    bool ok = true;
    // TIFFOpen has already read the first directory, so the step to the next comes at the end. The
    // block size is asked for again each time because overviews are smaller and may differ in
    // layout.
    do {
        const bool tiled = TIFFIsTiled(tif);
        const uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
        std::vector<uint8_t> block(static_cast<size_t>(size));
        for (uint32_t b = 0; ok && b < blocks; b++)
            ok = (tiled ? TIFFReadEncodedTile(tif, b, block.data(), size)
                        : TIFFReadEncodedStrip(tif, b, block.data(), size)) > 0;
        n++;
    } while (ok && TIFFReadDirectory(tif));
    TIFFClose(tif);
    // A failed block gives 0 however many directories went before, so a damaged file cannot pass
    // for a shorter good one.
    return ok ? n : 0;
}

// A device or a pipe gets the output as standard output does, whole once
// it is complete: the outputs of several directories, whose links the
// library reads back while it writes, included.
TEST_F(output, devicesandpipesgetthewholeoutput) {
    fixture::image img;
    img.width = 300;
    img.length = 200;
    fixture::image pages = img;
    pages.pages = 3;
    struct c {
        std::string what;
        std::vector<std::string> options;
        fixture::image input;
        bool several = true;  // directories in the output
        bool mask = false;
    } const cases[] = {
        {"strips", {}, img, false},
        {"a COG", {"--cog", "-t", "64"}, img},
        {"tiles and overviews", {"-t", "32", "-O", "nearest"}, img},
        {"JPEG and a mask image", {"-A", "-c", "jpeg"}, img, true, true},
        {"the input's mask carried", {}, img, true, true},
        {"every page", {"-a"}, pages},
    };
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.mask)
            writewithmask(in(), k.input);
        else
            fixture::write(in(), k.input);
        std::vector<std::string> args = k.options;
        args.push_back(in());
        args.push_back(out());
        // The run to a regular file sets the standard: its bytes and its directory count are what
        // the pipe must deliver.
        harness::result r = harness::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string want = harness::readfile(out());
        const int directories = decodeddirectories(out());
        // Confirms that the case covers what it is meant to, an output with one directory or with
        // several.
        EXPECT_EQ(directories > 1, k.several) << directories;
        args.back() = "/dev/null";
        r = harness::run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::atomic<bool> ended{false};
        // The reader starts before the run, because opening a pipe for writing can block until
        // someone reads. cref is needed since async copies its arguments and an atomic cannot be
        // copied.
        auto reader = std::async(std::launch::async, readpipe, fifo, std::cref(ended));
        args.back() = fifo;
        r = harness::run(args);
        // Must be set before reader.get(), which would otherwise wait without end for a reader
        // that never learns the run is over.
        ended = true;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string got = reader.get();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the pipe's bytes differ from the file's";
        harness::writefile(path("piped.tif"), got);
        EXPECT_EQ(decodeddirectories(path("piped.tif")), directories);
    }
    // The pipe is still listed beside the files written here, and no temporary file is. The extra
    // parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(harness::listdir(path("")),
              (std::vector<std::string>{"fifo", "in.tif", "out.tif", "piped.tif"}));
}

// Every failure on a device names it in a message of the tool's own, and
// a failed run writes nothing there.
TEST_F(output, afailureonadevicenamesit) {
    fixture::image img;
    img.width = 300;
    img.length = 200;
    fixture::write(in(), img);
    struct c {
        std::string what;
        std::vector<std::string> options;
        std::string output;
        std::vector<std::string> environment;
        std::string message;
    } const cases[] = {
        {"a full device",
         {"--cog", "-t", "64"},
         "/dev/full",
         {},
         "/dev/full: No space left on device\n"},
        {"a missing temporary directory",
         {"-t", "32", "-O", "nearest"},
         "/dev/null",
         {"TMPDIR=" + path("none")},
         "/dev/null: Cannot create a temporary file in " + path("none") +
             ": No such file or directory\n"},
        {"a directory",
         {},
         path(""),
         {},
         path("") + ": Cannot create the output: Is a directory\n"},
    };
    // /dev/full opens normally and refuses each write, so that case fails only once there is
    // output to deliver. Messages are compared whole, so a line from the library beside the tool's
    // own would fail.
    for (const c &k : cases) {
        SCOPED_TRACE(k.what);
        harness::runoptions ro;
        ro.environment = k.environment;
        std::vector<std::string> args = k.options;
        args.push_back(in());
        args.push_back(k.output);
        const harness::result r = harness::run(args, ro);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.err, k.message);
    }
    EXPECT_EQ(harness::listdir(path("")), std::vector<std::string>{"in.tif"});
}

TEST_F(output, awrappingstripsizeisrefusedwithinthememorylimit) {
    fixture::image img;
    img.width = 8;
    img.length = 8;
    fixture::write(in(), img);
    std::string bytes = harness::readfile(in());
    // Only the claimed width grows; the file stays that of an 8 x 8 image, so the refusal has to
    // rest on the tags.
    ASSERT_TRUE(harness::patchtag(bytes, TIFFTAG_IMAGEWIDTH, 2865791255u));
    harness::writefile(in(), bytes);
    // 2865791255 pixels * 3 bytes * 2145625464 rows is 2^64 + 344. Computed in 64 bits it would
    // wrap to 344 bytes and slip under the limit. The second pass leaves the rows per strip to the
    // tool.
    for (const std::vector<std::string> &strip :
         {std::vector<std::string>{"-r", "2145625464"}, std::vector<std::string>{}}) {
        auto args = strip;
        args.push_back(in());
        args.push_back(out());
        const harness::result r = harness::run(args);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("over the limit of 2048 MiB"), std::string::npos) << r.err;
        EXPECT_FALSE(harness::exists(out()));
        if (!harness::sanitized) {
            // A peak under 64 MiB shows that nothing near the claimed size was touched. Sanitizers
            // use much memory of their own, so the check is left out there.
            EXPECT_LT(r.maxrsskb, 64 * 1024);
        }
    }
}

}  // namespace

namespace {

class memorylimit : public harness::scratch {};

TEST_F(memorylimit, atileclaimedhugeisrefusedbeforeitisallocated) {
    harness::writehugetile(in());
    harness::result r = harness::run({in(), out()});
    EXPECT_EQ(r.status, 255) << r.err;
    // The tile's 4 GiB and 2 MiB beside it, and the process's own code.
    const unsigned long long n = harness::neededmib(r.err);
    EXPECT_NE(r.err.find(in() + ": The conversion needs " + std::to_string(n) +
                         " MiB of memory, over the limit of 2048 MiB; raise it with -M.\n"),
              std::string::npos)
        << r.err;
    // 4 GiB is 4096 MiB, and 2 MiB more give the lower bound of 4098; the upper one allows 32 MiB
    // for the process itself.
    EXPECT_GE(n, 4098u);
    EXPECT_LE(n, 4098u + 32);
    EXPECT_FALSE(harness::exists(out()));
    if (!harness::sanitized) {
        EXPECT_LT(r.maxrsskb, 64 * 1024);
    }
}

TEST_F(memorylimit, araisedlimitletsalargerunthrough) {
    fixture::image img;
    img.width = 3000;
    img.length = 40;
    img.rowsperstrip = 40;
    fixture::write(in(), img);
    // One 360 KB strip, its 120 KB of indices, a read-ahead the size of
    // the file and a 1 MiB write buffer, beside the process's own code and
    // libraries: over 1 MiB, and through at the figure named.
    const harness::result refused = harness::run({"-M", "1", "-r", "40", in(), out()});
    EXPECT_EQ(refused.status, 255);
    // The figure from the refusal is passed back as the limit. Both runs need the same options, or
    // it would describe another conversion, and a need equal to the limit has to be accepted.
    const std::string named = std::to_string(harness::neededmib(refused.err));
    EXPECT_EQ(harness::run({"-M", named, "-r", "40", in(), out()}).status, 0);
    EXPECT_EQ(harness::readrgb(out()).rgb, fixture::expected(img, fixture::narrow()));
}

}  // namespace
