/*
 * Runs the tool under test in a child process and checks what it leaves behind. The run function
 * builds the command and environment, forks, applies the requested redirections and limits in the
 * child, signals or observes it from the parent, then reaps it and gathers its status, peak memory
 * and captured text. Around it are a per-test scratch directory, plain file helpers, byte-level
 * edits of little-endian classic TIFFs, and two ways to decode an output: libtiff in this process,
 * or a separate Python script.
 */
#include "harness.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fixture.h"

namespace harness {

void scratch::SetUp() {
    // mkdtemp replaces the X's in place, so `pattern` holds the real name after the call.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/quorbel.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void scratch::TearDown() {
    std::error_code ec;
    // A test may have taken the owner's permissions off the directory; without them its entries
    // could be neither listed nor removed. The error_code overloads report through `ec` rather
    // than throw.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readfile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writefile(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat rather than stat, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listdir(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A directory that cannot be opened gives an empty list. Directory order is unspecified, hence
    // the sort below, which lets tests compare whole lists.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Polls for a name starting with the prefix, or for a file without a name
// in its directory held by the run, for up to 20 s, then signals.
void signalonappearance(pid_t pid, int sig, const std::string &when) {
    const std::filesystem::path p(when);
    const std::string dir = p.parent_path().string(), prefix = p.filename().string();
    for (int i = 0; i < 20000; i++) {
        for (const std::string &name : listdir(dir))
            if (name.compare(0, prefix.size(), prefix) == 0) {
                kill(pid, sig);
                return;
            }
        if (holdsunnamed(pid, dir)) {
            kill(pid, sig);
            return;
        }
        usleep(1000);
    }
    // The signal goes out even if nothing appeared, so that wait4 in run does not wait on a stuck
    // child. The child is not yet reaped here, so its pid cannot have passed to another process.
    kill(pid, sig);
}

}  // namespace

unsigned long long neededmib(const std::string &err) {
    std::smatch m;
    return std::regex_search(err, m, std::regex("needs ([0-9]+) MiB")) ? std::stoull(m[1]) : 0;
}

bool holdsunnamed(pid_t pid, const std::string &dir) {
    // The kernel names such a file "DIR/#INODE (deleted)".
    const std::string unnamed = std::filesystem::weakly_canonical(dir).string() + "/#";
    // The links under fd hold resolved paths, which is why the prefix above is canonical: a `dir`
    // reached through a symbolic link would otherwise never match.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
        // The process may close a descriptor between the listing and this read; such a link fails
        // and is skipped.
        std::error_code linkec;
        const std::string target = std::filesystem::read_symlink(e.path(), linkec).string();
        if (!linkec && target.compare(0, unnamed.size(), unnamed) == 0)
            return true;
    }
    return false;
}

std::string usagetext() { return readfile(QUORBEL_TESTS_DIR "/usage.txt"); }

result run(const std::vector<std::string> &args, const runoptions &opts) {
    char outname[] = "/tmp/quorbel-out.XXXXXX";
    char errname[] = "/tmp/quorbel-err.XXXXXX";
    const int outfd = mkstemp(outname);
    const int errfd = mkstemp(errname);
    std::vector<std::string> words = opts.prefix;
    words.push_back(QUORBEL_BINARY);
    words.insert(words.end(), args.begin(), args.end());
    // argv and envp point into the strings of `words` and `variables`, so neither vector may
    // change once its pointers are taken.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = opts.environment;  // first, so that they count
    for (char **e = environ; *e; e++)
        variables.push_back(*e);
    std::vector<char *> envp;
    for (auto &v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The redirections come before the limits: with `openfiles` at 2, a dup2 onto descriptor 2
        // would fail. The limits survive execve, so they bind the prefix command as well as the
        // tool.
        dup2(opts.stdoutfd >= 0 ? opts.stdoutfd : outfd, 1);
        dup2(opts.stderrfd >= 0 ? opts.stderrfd : errfd, 2);
        struct rlimit nocore {};
        setrlimit(RLIMIT_CORE, &nocore);  // the signal tests end runs that would dump
        if (opts.openfiles >= 0) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(opts.openfiles);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        if (opts.addressspace >= 0) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(opts.addressspace);
            setrlimit(RLIMIT_AS, &lim);
        }
        if (opts.umask >= 0)
            umask(static_cast<mode_t>(opts.umask));
        // This limit also covers the files that capture standard output and error, not just the
        // tool's own output.
        if (opts.filesizelimit >= 0) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(opts.filesizelimit);
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        // execve does not search PATH, so the first word of a prefix must be a path. If it fails,
        // _exit leaves without running the test process's exit handlers or flushing its copied
        // buffers.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The callback must return for the run to be reaped, and must not reap the pid itself, since
    // the status and memory figures come from the wait4 below.
    if (opts.whilerunning)
        opts.whilerunning(pid);
    else if (opts.signal != 0)
        signalonappearance(pid, opts.signal, opts.signalwhen);
    int wstatus = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child; getrusage with RUSAGE_CHILDREN would give the
    // largest peak of all children reaped so far.
    wait4(pid, &wstatus, 0, &usage);
    close(outfd);
    close(errfd);
    result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.maxrsskb = usage.ru_maxrss;
    r.out = readfile(outname);
    r.err = readfile(errname);
    unlink(outname);
    unlink(errname);
    return r;
}

namespace {

void quiet(const char *, const char *, va_list) {}

bool readstrips(TIFF *tif, rgbimage &img) {
    const int planes = img.planarconfig == PLANARCONFIG_SEPARATE ? 3 : 1;
    const size_t rowbytes = size_t{img.width} * (planes == 1 ? 3 : 1);
    std::vector<uint8_t> planebytes(rowbytes * img.length * planes);
    // With separate planes libtiff counts the strips of all three: 3000 rows at 16 a strip are 188
    // strips a plane, 564 in all.
    const uint32_t perplane = TIFFNumberOfStrips(tif) / planes;
    const tmsize_t stripsize = TIFFStripSize(tif);
    std::vector<uint8_t> strip(static_cast<size_t>(stripsize > 0 ? stripsize : 1));
    for (int p = 0; p < planes; p++)
        for (uint32_t s = 0; s < perplane; s++) {
            const uint32_t first = s * img.rowsperstrip;
            // The last strip may be short: of 3000 rows at 16 a strip, strip 187 starts at row
            // 2992 and has 8.
            const uint32_t rows = std::min(img.rowsperstrip, img.length - first);
            const tmsize_t got =
                TIFFReadEncodedStrip(tif, p * perplane + s, strip.data(), stripsize);
            // A decode error returns -1 and so fails here too, leaving `img.rgb` empty.
            if (got < static_cast<tmsize_t>(rows * rowbytes))
                return false;
            std::copy_n(strip.begin(), rows * rowbytes,
                        planebytes.begin() + (p * size_t{img.length} + first) * rowbytes);
        }
    if (planes == 1) {
        img.rgb = std::move(planebytes);
        return true;
    }
    // Plane p's sample of pixel i sits at p * n + i and moves to 3 * i + p.
    const size_t n = size_t{img.width} * img.length;
    img.rgb.resize(3 * n);
    for (size_t i = 0; i < n; i++)
        for (int p = 0; p < 3; p++)
            img.rgb[3 * i + p] = planebytes[p * n + i];
    return true;
}

}  // namespace

std::vector<std::string> withcoderoom(std::vector<std::string> args) {
    constexpr unsigned long long room = 64;  // MiB
    if (!sanitized)
        return args;
    // In a sanitized build "-M" "64" becomes "-M" "128". A trailing -M without a value is left
    // alone.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "-M")
            args[i + 1] = std::to_string(std::stoull(args[i + 1]) + room);
    return args;
}

std::string deepestname(const std::string &root) {
    std::string dir = root + "/d";
    while (dir.size() + 2 + 200 < PATH_MAX - 1)
        dir += "/" + std::string(200, 'd');
    // With PATH_MAX at 4096, this last component brings the directory to 4093 bytes, and "/x"
    // makes 4095.
    dir += "/" + std::string(PATH_MAX - 1 - dir.size() - 2 - 1, 'd');
    // The search starts just past "/d", so the first prefix made is root/d and each later one ends
    // before the next slash. Parents are thus made before their children; the full path has no
    // slash after it and is made last.
    for (size_t at = root.size() + 2; at != std::string::npos; at = dir.find('/', at + 1))
        mkdir(dir.substr(0, at).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    return dir + "/x";
}

void writehugetile(const std::string &path) {
    fixture::image img;
    img.width = 37;
    img.length = 23;
    img.tilewidth = img.tilelength = 16;
    img.compression = COMPRESSION_ADOBE_DEFLATE;
    fixture::write(path, img);
    std::string bytes = readfile(path);
    // The 37 x 23 image was written as 3 x 2 tiles of 16 x 16; at the new size one tile covers it.
    // 65536 does not fit a SHORT, so patchtag turns both entries into LONG.
    patchtag(bytes, TIFFTAG_TILEWIDTH, 65536);
    patchtag(bytes, TIFFTAG_TILELENGTH, 65536);
    writefile(path, bytes);
}

bool patchtag(std::string &bytes, uint16_t tag, uint32_t value) {
    // Both lambdas go through at(), so an offset beyond the end of `bytes` throws
    // std::out_of_range.
    auto get = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | static_cast<uint8_t>(bytes.at(at + i));
        return v;
    };
    auto put = [&](size_t at, int n, uint32_t v) {
        for (int i = 0; i < n; i++, v >>= 8)
            bytes.at(at + i) = static_cast<char>(v & 0xFF);
    };
    if (bytes.compare(0, 4, std::string("II*\0", 4)) != 0)
        return false;
    const size_t ifd = get(4, 4);
    const uint32_t entries = get(ifd, 2);
    for (uint32_t e = 0; e < entries; e++) {
        // Entries are 12 bytes each after a 2-byte count: with the directory at 8, they start at
        // 10, 22, 34 and so on. Within one, the type is at 2 and the value at 8.
        const size_t at = ifd + 2 + 12 * size_t{e};
        if (get(at, 2) != tag)
            continue;
        const bool wide = value > 0xFFFF || get(at + 2, 2) == TIFF_LONG;
        put(at + 2, 2, wide ? TIFF_LONG : TIFF_SHORT);
        // All four value bytes are cleared first, so a SHORT leaves no old bytes in the upper
        // half.
        put(at + 8, 4, 0);
        put(at + 8, wide ? 4 : 2, value);
        return true;
    }
    return false;
}

void quietlibtiff() {
    TIFFSetWarningHandler(quiet);
    TIFFSetErrorHandler(quiet);
}

rgbimage readrgb(const std::string &path) {
    rgbimage img;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return img;
    // A field the file lacks leaves the member at its default; the predictor thus stays 1 for
    // codecs that have none.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &img.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &img.length);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &img.bitspersample);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &img.samplesperpixel);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &img.photometric);
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &img.planarconfig);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &img.compression);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &img.predictor);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &img.rowsperstrip);
    // This must precede readstrips: it makes libtiff convert to RGB and changes the strip size it
    // reports, which would otherwise describe YCbCr data, possibly subsampled.
    if (img.compression == COMPRESSION_JPEG && img.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    img.ok = img.bitspersample == 8 && img.samplesperpixel == 3 && !TIFFIsTiled(tif) &&
             readstrips(tif, img);
    img.directories = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return img;
}

bool independentlymatches(const std::string &path, const std::vector<uint8_t> &rgb, uint32_t width,
                          uint32_t length) {
    const std::string raw = path + ".expected";
    writefile(raw, std::string(rgb.begin(), rgb.end()));
    const std::string cmd = "/usr/bin/python3 " QUORBEL_TESTS_DIR "/independent.py '" + path +
                            "' '" + raw + "' " + std::to_string(width) + " " +
                            std::to_string(length);
    // Any nonzero status counts as a mismatch, including a Python that could not start.
    const int rc = std::system(cmd.c_str());
    unlink(raw.c_str());
    return rc == 0;
}

}  // namespace harness
