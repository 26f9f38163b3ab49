// Long chains of directories: many pages with -a, or many overview levels
// under --cog, cost the same per directory however many there are. The
// bytes a run reads are counted by the kernel: a chain walked again from
// its head for every directory reads in the square of their number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <sstream>

#include "fixture.h"
#include "harness.h"

namespace {

class chains : public harness::scratch {};

// Runs the tool with `args`, its output and messages dropped: its exit
// status, and in `bytes` what its reads of any file returned (rchar in
// /proc/PID/io, read while the run is a zombie not yet reaped).
int countedrun(const std::vector<std::string> &args, unsigned long long &bytes) {
    std::vector<std::string> words = {QUORBEL_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    siginfo_t info;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
        return -1;
    std::istringstream io(harness::readfile("/proc/" + std::to_string(pid) + "/io"));
    bytes = 0;
    for (std::string name; io >> name;)
        if (name == "rchar:")
            io >> bytes;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fixture::image tiny() {
    fixture::image img;
    img.width = 8;
    img.length = 8;
    return img;
}

// A 64 x 64 tiled palette image and `levels` reduced images after it, as
// a long chain of the input's own overviews: of 8 x 8 each, or with
// `shrinking` of 63 x 63, 62 x 62 and so on, each smaller than the one
// before it.
void writelevels(const std::string &path, int levels, bool shrinking = false) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    fixture::image main;
    main.width = main.length = 64;
    main.tilewidth = main.tilelength = 16;
    fixture::writepage(tif, main);
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    for (int i = 0; i < levels; i++) {
        fixture::image level = tiny();
        if (shrinking)
            level.width = level.length = static_cast<uint32_t>(63 - i);
        level.fields = [](TIFF *t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE); };
        fixture::writepage(tif, level);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

// The first image of a tiled RGB output, as interleaved RGB.
std::vector<uint8_t> firstimage(const std::string &path) {
    std::vector<uint8_t> rgb;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return rgb;
    uint32_t width = 0, length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    std::vector<uint32_t> raster(size_t{width} * length);
    if (TIFFReadRGBAImageOriented(tif, width, length, raster.data(), ORIENTATION_TOPLEFT, 0))
        for (uint32_t p : raster)
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(TIFFGetR(p)), static_cast<uint8_t>(TIFFGetG(p)),
                        static_cast<uint8_t>(TIFFGetB(p))});
    TIFFClose(tif);
    return rgb;
}

int directories(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return -1;
    const int n = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return n;
}

// Four times the directories may read at most six times the bytes: the
// input's chain is walked once and each directory read with a read-ahead
// of its own size.
TEST_F(chains, fourtimesthedirectoriesreadaboutfourtimesthebytes) {
    struct c {
        const char *what;
        std::vector<std::string> options;
        bool levels;  // a chain of overviews rather than of pages
    };
    for (const c &k : {c{"-a on pages", {"-a"}, false},
                       c{"--cog on overview levels", {"--cog", "-t", "16"}, true}}) {
        SCOPED_TRACE(k.what);
        unsigned long long read[2] = {};
        const int counts[2] = {500, 2000};
        for (int i = 0; i < 2; i++) {
            if (k.levels) {
                writelevels(in(), counts[i]);
            } else {
                fixture::image img = tiny();
                img.pages = counts[i];
                fixture::write(in(), img);
            }
            std::vector<std::string> args = k.options;
            args.insert(args.end(), {"-q", in(), out()});
            ASSERT_EQ(countedrun(args, read[i]), 0);
            ASSERT_NE(read[i], 0u);
            // Levels of one size: the first is kept, the others add
            // nothing and are left out, but every one is read.
            EXPECT_EQ(directories(out()), k.levels ? 2 : counts[i]);
        }
        EXPECT_LT(read[1], 6 * read[0])
            << read[0] << " bytes read for 500, " << read[1] << " for 2000";
    }
}

// Every directory is read once with its messages, while the chain is
// walked; the pages, their overviews and the masks found again later are
// read muted.
TEST_F(chains, eachdirectoryslibrarymessageisprintedonce) {
    TIFF *tif = TIFFOpen(in().c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const uint32_t type : {0, FILETYPE_REDUCEDIMAGE, FILETYPE_MASK,
                                FILETYPE_REDUCEDIMAGE | FILETYPE_MASK, 0, FILETYPE_REDUCEDIMAGE}) {
        fixture::image img = tiny();
        if (type & FILETYPE_REDUCEDIMAGE)
            img.width = img.length = 4;  // an overview, and its mask, smaller than the page
        if (type & FILETYPE_MASK) {
            img.photometric = PHOTOMETRIC_MINISBLACK;
            img.hascolormap = false;
            img.pixels.assign(size_t{img.width} * img.length, 255);
        }
        img.fields = [type](TIFF *t) {
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, type);
            TIFFSetField(t, TIFFTAG_COPYRIGHT, "nobody's");
        };
        fixture::writepage(tif, img);
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
    // Every directory's Copyright entry becomes tag 65000, which is unknown.
    std::string bytes = harness::readfile(in());
    const std::string entry = {'\x98', '\x82', TIFF_ASCII, 0};
    int patched = 0;
    for (size_t at = bytes.find(entry); at != std::string::npos; at = bytes.find(entry, at + 1)) {
        bytes[at] = static_cast<char>(65000 & 0xFF);
        bytes[at + 1] = static_cast<char>(65000 >> 8);
        patched++;
    }
    ASSERT_EQ(patched, 6);
    harness::writefile(in(), bytes);
    const std::string warning =
        in() + ": TIFFReadDirectory: Warning, Unknown field with tag 65000 (0xfde8) encountered.\n";
    // Tiled output without -A says where the mask is not made an alpha.
    const std::string maskonly = in() + ": Warning, without -A the mask is kept as a mask image "
                                        "only, not as alpha; -A makes it transparent.\n";
    struct c {
        std::vector<std::string> options;
        int directories;  // what the pages, mask and overviews found make
        std::string more = "";
    };
    // The first page's mask makes a mask image, unless -A gives an alpha
    // channel; tiles carry the overviews, and the first page's overview
    // its own mask.
    // -A on the second page, which has no mask, makes its alpha up.
    const std::string madeup = in() + ", page 2: Warning, the input has no nodata value and no "
                                      "mask: -A makes an alpha that is opaque everywhere.\n";
    for (const c &k : {c{{"-a"}, 3}, c{{"-a", "-t", "16"}, 6, maskonly},
                       c{{"-a", "-t", "16", "-A"}, 4, madeup}}) {
        SCOPED_TRACE(::testing::PrintToString(k.options));
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {in(), out()});
        const harness::result r = harness::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string once;
        for (int i = 0; i < 6; i++)
            once += warning;
        EXPECT_EQ(r.err, once + k.more);
        EXPECT_EQ(directories(out()), k.directories);
    }
}

// Each level's tiles wait in one spool shared by all of them, so a chain
// of levels longer than the open files allowed still converts.
TEST_F(chains, morelevelsthanopenfilesconvert) {
    writelevels(in(), 40, true);
    harness::runoptions ro;
    ro.openfiles = 32;
    const harness::result r = harness::run({"-q", "--cog", "-t", "16", in(), out()}, ro);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(directories(out()), 41);
    fixture::image main;
    main.width = main.length = 64;
    EXPECT_EQ(firstimage(out()), fixture::expected(main, fixture::narrow()));
}

}  // namespace
