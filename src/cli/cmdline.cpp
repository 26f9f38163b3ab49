#include "cmdline.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <getopt.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "allocation.h"
#include "codecs.h"
#include "messages.h"

namespace quorbel {

const char *const usagelines[] = {
    "usage: quorbel [options] input.tif output.tif",
    "where options are:",
    " -p contig\tpack samples contiguously (e.g. RGBRGB...)",
    " -p separate\tstore samples separately (e.g. RRR...GGG...BBB...)",
    " -r #\t\tmake each strip have no more than # rows",
    " -C 8\t\tassume 8-bit colormap values (instead of 16-bit)",
    " -C 16\t\tassume 16-bit colormap values",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    nullptr,
};

const char *const helptext[] = {
    "usage: quorbel [options] input.tif output.tif",
    "       quorbel [options] -d DIR input.tif...",
    "",
    "Converts the first image of input.tif, a palette image of 1, 2, 4, 8 or",
    "16 bits, into an RGB image of 8 bits per sample in output.tif; with -a,",
    "every page. Either name may be -: standard input, standard output (a",
    "file really named - is ./-), which is refused when it is a terminal.",
    "",
    "options:",
    "  -d DIR         convert each input into DIR, under its base name, each",
    "                 as if alone, several at once within -j and -M; a line",
    "                 at the end counts those converted and those that failed;",
    "                 every message, warnings included, names its file",
    "  -n             leave an input alone whose output exists, as complete",
    "                 (outputs are put in place whole); with -d, the line at",
    "                 the end counts those skipped apart",
    "  -a             every page, in order: palette pages are converted, any",
    "                 other page is copied as it is (default: the first only,",
    "                 with a warning that names the pages left out)",
    "  -p contig      pack samples contiguously, RGBRGB... (the default)",
    "  -p separate    store samples in three planes, RRR... GGG... BBB...",
    "  -r N           strips of no more than N rows (JPEG rounds N up to a",
    "                 multiple of 16); below 1 or none: about 8 KiB, and",
    "                 about 192 KiB for Zstandard and LZMA",
    "  -C 8           take colormap values as 8-bit: each entry's low byte",
    "  -C 16          take colormap values as 16-bit: each entry / 257",
    "  -C -1          inspect the colormap (the default): any value above",
    "                 255 makes it 16-bit, else it is 8-bit, with a warning",
    "  -c none        no compression",
    "  -c packbits    PackBits",
    "  -c lzw[:N]     LZW, with predictor N (2: horizontal differencing)",
    "  -c deflate[:N] Deflate, with predictor N, as Compression 8 (the standard)",
    "  -c zip[:N]     the same as Compression 32946, which libtiff warns is legacy",
    "  -c zstd[:N]    Zstandard, with predictor N",
    "  -c lzma[:N]    LZMA, with predictor N",
    "  -c jpeg        JPEG at quality 75, YCbCr for -p contig",
    "  -c jpeg:Q      JPEG at quality Q (0 to 100)",
    "  -c jpeg:r      JPEG keeping RGB (the raw colour mode)",
    "  -c jpeg:Qr     JPEG at quality Q, keeping RGB",
    "  -c webp        WebP at quality 75; contiguous blocks of at most 16383",
    "                 pixels a side; with -A its alpha is the WebP stream's own",
    "  -c webp:Q      WebP at quality Q (1 to 100)",
    "  -c webp:lossless  lossless WebP: the exact colours",
    "                 without -c: the input's compression and predictor",
    "  -t N, -t WxH   tiles of N x N, or W wide by H high (multiples of 16),",
    "                 instead of strips; keeps the input's overviews",
    "  -O nearest     with tiles: build overviews from the indices, top-left",
    "  -O mode        ... or most frequent index of each block (ties: lowest)",
    "  --cog          Cloud Optimized GeoTIFF: -t 512 unless -t is given, and",
    "                 the input's overviews, else built by nearest unless -O",
    "  -A             transparency: an alpha sample, 0 where the input's index",
    "                 is its nodata or its mask is 0; with JPEG, a mask image",
    "                 (the input's own mask is carried as one even without -A)",
    "                 every overview level gets the same transparency; a warning",
    "                 says when the input has none, and, with tiles, when -A",
    "                 would make its nodata or its mask transparent",
    "  -j N           N threads (default: the CPUs this process may use, and",
    "                 at most 2 for uncompressed output and 8 for PackBits,",
    "                 which the write bounds)",
    "  -M MiB         the process's memory limit, code and all (default 2048,",
    "                 less where the cgroup allows less; --version says it)",
    "  -q             no progress line, even on a terminal, and no warnings",
    "  --no-sync      do not wait for the output to reach the disk: faster for",
    "                 scratch files, but a power cut can then leave an empty or",
    "                 partial file, or lose a replaced one (by default its data",
    "                 is synced before it takes its name, and its directory after)",
    "  -h, --help     this help",
    "  --version      the version of quorbel and of libtiff",
    "",
    "exit status:",
    "  0    the output is complete (with -d: every output)",
    "  255  misuse, or an input that cannot be opened, is unsuitable or",
    "       cannot be read to the end, or a run over the -M limit; nothing is",
    "       written",
    "  254  the output cannot be created or written to the end, or is a",
    "       terminal; an existing file of its name is left as it was, but",
    "       for a copy over it in place (see quorbel(1)) that fails part way,",
    "       which says so",
    "  128+N the run was ended by signal N; an existing output is as it was,",
    "       but for SIGKILL during a copy over it in place",
    "  with -d, the status of the first input that failed, in their order",
    "",
    "See quorbel(1) for the whole story.",
    nullptr,
};

namespace {

constexpr int cogoption = 1000;     // getopt's code for --cog
constexpr int nosyncoption = 1001;  // and for --no-sync

// Whether `argv` holds the long request `word` before any "--".
bool asksfor(int argc, char *const argv[], const char *word) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++)
        if (std::strcmp(argv[i], word) == 0)
            return true;
    return false;
}

// Numbers follow strtol in base 10: leading blanks and a sign are taken,
// trailing text is ignored, and text without a number gives 0.
long number(const char *text) { return std::strtol(text, nullptr, 10); }

// "jpeg[:[quality][...r...]]": digits right after the colon set the
// quality; an "r" anywhere after it selects the raw colour mode.
void jpegsuffix(const char *suffix, settings &opts) {
    const char *colon = std::strchr(suffix, ':');
    if (!colon)
        return;
    if (std::isdigit(static_cast<unsigned char>(colon[1])))
        opts.quality = static_cast<int>(number(colon + 1));
    if (std::strchr(colon, 'r'))
        opts.jpegcolormode = JPEGCOLORMODE_RAW;
}

// "lzw[:N]", "deflate[:N]", "zip[:N]", "zstd[:N]" and "lzma[:N]": the
// predictor is the number's low 16 bits.
void predictorsuffix(const char *suffix, settings &opts) {
    if (const char *colon = std::strchr(suffix, ':'))
        opts.predictor = static_cast<uint16_t>(number(colon + 1));
}

// A whole number from 1 to `max`, in digits and nothing else.
bool wholenumber(const char *text, uint64_t max, uint64_t &value) {
    value = 0;
    for (const char *p = text; *p; p++) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) || value > max)
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return value >= 1 && value <= max;
}

// "webp", "webp:Q" with Q in the codec's quality range in digits, or
// "webp:lossless"; false for anything else after "webp". Unlike the
// predictor codecs', its number is a quality, as JPEG's.
bool webpsuffix(const char *suffix, const codec &c, settings &opts) {
    opts.lossless = false;
    if (suffix[0] == '\0')
        return true;
    if (suffix[0] != ':')
        return false;
    if (std::strcmp(suffix + 1, "lossless") == 0) {
        opts.lossless = true;
        return true;
    }
    uint64_t quality;
    if (!wholenumber(suffix + 1, static_cast<uint64_t>(c.maxquality), quality) ||
        quality < static_cast<uint64_t>(c.minquality))
        return false;
    opts.quality = static_cast<int>(quality);
    return true;
}

// The most -M takes, in MiB (a mebibyte of mebibytes); and the tiles -t
// takes: multiples of tilestep up to maxtileside a side.
constexpr uint64_t maxmemorylimit = uint64_t{1} << 40;
constexpr uint64_t tilestep = 16, maxtileside = 65536;

// "-M MiB": 1 to maxmemorylimit mebibytes.
bool parsememorylimit(const char *value, settings &opts) {
    uint64_t mebibytes;
    if (!wholenumber(value, maxmemorylimit, mebibytes))
        return false;
    opts.memorylimit = mebibytes << 20;
    return true;
}

// "-j N": 1 to maxthreads threads.
bool parsethreads(const char *value, settings &opts) {
    uint64_t threads;
    if (!wholenumber(value, maxthreads, threads))
        return false;
    opts.threads = static_cast<unsigned>(threads);
    return true;
}

// One side of a tile: a multiple of tilestep up to maxtileside, in digits.
bool tileside(const char *text, uint32_t &side) {
    uint64_t value;
    if (!wholenumber(text, maxtileside, value) || value % tilestep != 0)
        return false;
    side = static_cast<uint32_t>(value);
    return true;
}

// "-t SIZE" or "-t WIDTHxHEIGHT".
bool parsetiles(const char *value, settings &opts) {
    const char *cross = std::strchr(value, 'x');
    if (!cross)
        return tileside(value, opts.tilewidth) && tileside(value, opts.tilelength);
    const std::string width(value, cross);
    return tileside(width.c_str(), opts.tilewidth) && tileside(cross + 1, opts.tilelength);
}

// "-O nearest" or "-O mode".
bool parseoverviews(const char *value, settings &opts) {
    if (std::strcmp(value, "nearest") == 0)
        opts.overviews = overviews_nearest;
    else if (std::strcmp(value, "mode") == 0)
        opts.overviews = overviews_mode;
    else
        return false;
    return true;
}

// The options whose refused value gets a line of its own before the usage
// text: the option's letter, the reader of its value, and why a value is
// refused, made from the limits on misuse only (nothing is allocated
// before main). A further such option is one more row here.
struct checkedoption {
    char letter;
    bool (*parse)(const char *value, settings &opts);
    std::string (*why)();
};

std::string wrongthreads() {
    return "not a whole number of threads from 1 to " + std::to_string(maxthreads);
}

std::string wrongmemory() {
    return "not a whole number of MiB from 1 to " + std::to_string(maxmemorylimit);
}

std::string wrongtiles() {
    return "not a tile size: SIZE or WIDTHxHEIGHT, multiples of " + std::to_string(tilestep) +
           " up to " + std::to_string(maxtileside);
}

std::string wrongoverviews() { return "not an overview method: nearest or mode"; }

const checkedoption checkedoptions[] = {
    {'j', parsethreads, wrongthreads},
    {'M', parsememorylimit, wrongmemory},
    {'t', parsetiles, wrongtiles},
    {'O', parseoverviews, wrongoverviews},
};

const checkedoption *findchecked(int letter) {
    for (const checkedoption &o : checkedoptions)
        if (o.letter == letter)
            return &o;
    return nullptr;
}

// Where each misuse's line sends the user.
constexpr const char *listsoptions = "; quorbel --help lists the options\n";
constexpr const char *liststhem = "; quorbel --help lists them\n";
constexpr const char *saysmore = "; quorbel --help says more\n";

std::string quoted(const char *text) { return std::string("\"") + text + "\""; }

// Reads `value` for the checked option `o`; false after naming the misuse.
bool parsechecked(const checkedoption &o, const char *value, commandline &cl) {
    if (o.parse(value, cl.opts))
        return true;
    cl.misuse = std::string("quorbel: -") + o.letter + " " + value + ": " + o.why() + saysmore;
    return false;
}

// The long options, which a word of one dash ("-cog") spells as letters.
const char *const longnames[] = {"cog", "help", "no-sync", "version"};

// Whether `word`, past its one dash, spells the long option `name`, its
// inner dashes left out or not ("-no-sync", "-nosync").
bool spells(const char *word, const char *name) {
    for (word++; *name; name++) {
        if (*name == '-' && *word != '-')
            continue;
        if (*word++ != *name)
            return false;
    }
    return *word == '\0';
}

// The long option that a word before any "--" spells with one dash, where
// getopt read that word's letters and met the misuse at the option
// `letter`, with `value` (the rest of the word itself) or, for null, none;
// `word` is set to that word. Null when there is none.
const char *singledash(int argc, char *const argv[], int letter, const char *value,
                       const char *&word) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        const char *at = argv[i][0] == '-' && argv[i][1] != '-' ? std::strchr(argv[i] + 1, letter)
                                                                : nullptr;
        if (!at || (value && value != at + 1))
            continue;
        for (const char *name : longnames)
            if (spells(argv[i], name)) {
                word = argv[i];
                return name;
            }
    }
    return nullptr;
}

// A misuse of the option `letter` (with `value`), with the long option
// suggested where its word spells one: the hint goes before the pointer
// to --help.
void suggestlong(int argc, char *const argv[], int letter, const char *value, std::string &misuse) {
    const char *word = nullptr;
    const char *name = singledash(argc, argv, letter, value, word);
    const size_t help = misuse.rfind("; quorbel --help");
    if (!name || help == std::string::npos)
        return;
    misuse.insert(help, std::string(" (") + word + " is read as letters: the long option is --" +
                            name + ")");
}

bool parseplanar(const char *value, settings &opts) {
    if (std::strcmp(value, "separate") == 0)
        opts.planarconfig = PLANARCONFIG_SEPARATE;
    else if (std::strcmp(value, "contig") == 0)
        opts.planarconfig = PLANARCONFIG_CONTIG;
    else
        return false;
    return true;
}

// Tiles and what needs them: --cog implies 512 x 512 tiles and makes one
// image, -r applies to strips only, and -O to tiled output only; false
// after naming the misuse.
bool settletiles(bool rowsgiven, commandline &cl) {
    settings &opts = cl.opts;
    if (opts.cog && opts.tilewidth == 0)
        opts.tilewidth = opts.tilelength = cogtile;
    if (rowsgiven && opts.tilewidth != 0)
        cl.misuse = "quorbel: -r does not apply to tiled output (-t or --cog)\n";
    else if (opts.cog && opts.allpages)
        cl.misuse = "quorbel: -a does not apply to --cog, which makes one image\n";
    else if (opts.overviews != overviews_input && opts.tilewidth == 0)
        cl.misuse = "quorbel: -O needs tiled output (-t or --cog)\n";
    return cl.misuse.empty();
}

// What getopt refused in the word it last read: a letter or a long option
// it does not know, or an option given without its value (`missing`) or
// with one it takes none of.
std::string refusedoption(bool missing, char *const argv[]) {
    if (missing)
        return std::string("quorbel: -") + static_cast<char>(optopt) + " needs a value" +
               listsoptions;
    const char *word = argv[optind - 1];
    if (optopt == cogoption || optopt == nosyncoption) {
        const std::string name(word, std::strcspn(word, "="));
        return std::string("quorbel: ") + word + ": " + name + " takes no value" + listsoptions;
    }
    if (optopt == 0)
        return std::string("quorbel: unknown option ") + word + listsoptions;
    return std::string("quorbel: unknown option -") + static_cast<char>(optopt) + listsoptions;
}

// Anything but an input and an output, named by how many there are.
std::string wrongnames(int count, char *const names[]) {
    const char *needed = ", where an input and an output are needed";
    if (count == 0)
        return std::string("quorbel: no file names given") + needed + saysmore;
    if (count == 1)
        return "quorbel: one file name given (" + quoted(names[0]) + ")" + needed + saysmore;
    return "quorbel: " + std::to_string(count) + " file names given (the third " +
           quoted(names[2]) + ")" + needed + saysmore;
}

// A -c value refused: a codec's keyword with a suffix it does not take
// (only WebP's can be wrong), or no codec's.
std::string refusedcompression(const char *value) {
    if (const codec *c = codecnamed(value))
        return "quorbel: -c " + std::string(value) + ": " + c->name + " takes a quality from " +
               std::to_string(c->minquality) + " to " + std::to_string(c->maxquality) +
               ", or lossless" + saysmore;
    return "quorbel: unknown compression " + quoted(value) + " for -c" + liststhem;
}

// With -d: at least one input.
std::string noinputs() {
    return std::string("quorbel: -d given without an input to convert into it") + saysmore;
}

}  // namespace

bool parsecompression(const char *value, settings &opts) {
    const codec *c = codecnamed(value);
    if (!c)
        return false;
    const char *suffix = value + std::strlen(c->keyword);
    switch (c->suffix) {
    case codecsuffix::none:
        break;
    case codecsuffix::predictor:
        predictorsuffix(suffix, opts);
        break;
    case codecsuffix::jpeg:
        jpegsuffix(suffix, opts);
        break;
    case codecsuffix::webp:
        if (!webpsuffix(suffix, *c, opts))
            return false;
        break;
    }
    opts.compression = c->code;
    return true;
}

bool parsecommandline(int argc, char *const argv[], commandline &cl) {
    cl = commandline{};
    if (asksfor(argc, argv, "--help")) {
        cl.asked = request::help;
        return true;
    }
    if (asksfor(argc, argv, "--version")) {
        cl.asked = request::version;
        return true;
    }
    optind = 0;  // glibc: start a fresh scan
    opterr = 0;  // misuse is named in the result, in the tool's own words
    int c;
    bool rowsgiven = false, memorygiven = false;
    static const option longoptions[] = {{"cog", no_argument, nullptr, cogoption},
                                         {"no-sync", no_argument, nullptr, nosyncoption},
                                         {nullptr, 0, nullptr, 0}};
    while ((c = getopt_long(argc, argv, ":aAC:c:d:hj:M:nO:p:qr:t:", longoptions, nullptr)) != -1) {
        switch (c) {
        case cogoption:
            cl.opts.cog = true;
            break;
        case nosyncoption:
            cl.opts.sync = false;
            break;
        case 'h':
            cl.asked = request::help;
            return true;
        case 'q':
            cl.opts.quiet = true;
            break;
        case 'a':
            cl.opts.allpages = true;
            break;
        case 'n':
            cl.opts.skipexisting = true;
            break;
        case 'd':
            cl.directory = optarg;
            break;
        case 'A':
            cl.opts.alpha = true;
            break;
        case 'C':
            cl.opts.colormapbits = static_cast<int>(number(optarg));
            break;
        case 'r':
            rowsgiven = true;
            // Beyond 32 bits is as many rows as any image has.
            cl.opts.rowsperstrip =
                static_cast<int32_t>(std::clamp<long>(number(optarg), INT32_MIN, INT32_MAX));
            break;
        case 'p':
            if (parseplanar(optarg, cl.opts))
                break;
            cl.misuse = "quorbel: unknown planar configuration " + quoted(optarg) + " for -p" +
                        liststhem;
            suggestlong(argc, argv, c, optarg, cl.misuse);
            return false;
        case 'c':
            if (parsecompression(optarg, cl.opts))
                break;
            cl.misuse = refusedcompression(optarg);
            suggestlong(argc, argv, c, optarg, cl.misuse);
            return false;
        case ':':
        case '?':
            cl.misuse = refusedoption(c == ':', argv);
            suggestlong(argc, argv, optopt, nullptr, cl.misuse);
            return false;
        default:  // the letters left are the checked options'
            if (const checkedoption *o = findchecked(c); o && parsechecked(*o, optarg, cl)) {
                memorygiven |= c == 'M';
                break;
            }
            suggestlong(argc, argv, c, optarg, cl.misuse);
            return false;
        }
    }
    // Read from the system only when -M does not say it.
    if (!memorygiven)
        cl.opts.memorylimit = defaultmemorylimit();
    if (cl.directory) {
        if (argc == optind) {
            cl.misuse = noinputs();
            return false;
        }
        cl.inputs.assign(argv + optind, argv + argc);
        return settletiles(rowsgiven, cl);
    }
    if (argc - optind != 2) {
        cl.misuse = wrongnames(argc - optind, argv + optind);
        return false;
    }
    cl.input = argv[optind];
    cl.output = argv[optind + 1];
    return settletiles(rowsgiven, cl);
}

namespace {

// Whether everything printed on standard output reached it; errno holds
// the system's reason when not.
bool flushed() {
    if (std::fflush(stdout) != 0)
        return false;
    if (std::ferror(stdout)) {
        errno = EIO;
        return false;
    }
    return true;
}

}  // namespace

bool printhelp() {
    for (const char *const *line = helptext; *line; ++line)
        std::printf("%s\n", *line);
    return flushed();
}

bool printversion() {
    // The library's text is several lines; its first names the version.
    const std::string library = TIFFGetVersion();
    std::printf("quorbel %s\n%s\n", QUORBEL_VERSION, library.substr(0, library.find('\n')).c_str());
    // The limit a run takes without -M, and the cgroup's allowance it is taken from.
    const uint64_t allowed = cgroupmemory("/");
    std::printf("-M by default: %llu MiB",
                static_cast<unsigned long long>(memorylimitwithin(allowed) >> 20));
    if (allowed != nocgrouplimit)
        std::printf(" (this process's cgroup allows %llu MiB)",
                    static_cast<unsigned long long>(allowed >> 20));
    std::printf("\n");
    return flushed();
}

void usage(const std::string &reason) {
    emit(reason);
    // Fully buffered, so the whole text leaves in one write at exit; the
    // buffer outlives the stream's use because this frame never returns.
    static char buf[BUFSIZ];
    std::setbuf(stderr, buf);
    for (const char *const *line = usagelines; *line; ++line)
        std::fprintf(stderr, "%s\n", *line);
    std::exit(-1);
}

}  // namespace quorbel
