// The command line: options into settings, misuse into the usage text.
#include <gtest/gtest.h>

#include <algorithm>

#include "allocation.h"
#include "cmdline.h"
#include "harness.h"

namespace {

using quorbel::commandline;
using quorbel::settings;

// The file names in `cl` point into the words, which live until the next
// parse.
bool parse(const std::vector<std::string> &given, commandline &cl) {
    static std::vector<std::string> words;
    words = given;
    // The program's name takes the place of argv[0]. It goes in before the pointers are taken
    // below, because inserting moves the strings and may reallocate the vector.
    words.insert(words.begin(), "quorbel");
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // argv ends with a null pointer as main's does, and the count leaves it out: two given words
    // make a count of 3 and four pointers.
    argv.push_back(nullptr);
    return quorbel::parsecommandline(static_cast<int>(words.size()), argv.data(), cl);
}

// Every field is checked in each case, so a row also shows which settings an option leaves at
// their defaults.
struct parsecase {
    std::vector<std::string> options;  // before "in.tif out.tif"
    // 0xFFFF is what stays when no -c is given.
    uint16_t compression;
    // The number after the colon is cut to 16 bits: -1 becomes 65535, and 65538 becomes 65538 -
    // 65536 = 2. Text that is no number, as in "zip:x", leaves 0.
    uint16_t predictor;
    // 75 unless digits follow "jpeg:" directly. "jpeg: 90", "jpeg:-5" and "jpeg:r90" are accepted
    // but keep 75, while "jpeg:0" does set 0.
    int quality;
    // 1 by default, and 0 once an "r" stands right after the colon or after the quality. "jpegr",
    // without the colon, leaves it at 1.
    int jpegcolormode;
};

class compressionoptions : public ::testing::TestWithParam<parsecase> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// parsecase. Without it a failing case would be shown as the raw bytes of the struct instead of
// its options.
void PrintTo(const parsecase &c, std::ostream *os) { *os << ::testing::PrintToString(c.options); }

TEST_P(compressionoptions, fillsthecompressionsettings) {
    const parsecase &c = GetParam();
    // A copy, since the parameter is const. The two file names are added because a command line
    // without them is refused, whatever its options.
    auto words = c.options;
    words.push_back("in.tif");
    words.push_back("out.tif");
    commandline cl;
    ASSERT_TRUE(parse(words, cl));
    EXPECT_EQ(cl.opts.compression, c.compression);
    EXPECT_EQ(cl.opts.predictor, c.predictor);
    EXPECT_EQ(cl.opts.quality, c.quality);
    EXPECT_EQ(cl.opts.jpegcolormode, c.jpegcolormode);
}

// Repeated -c options add up: the last one sets the compression, but a predictor, quality or
// colour mode from an earlier one stays unless it is set again. So "lzw:2" then "zip" gives 32946
// with predictor 2, and "jpeg:r" then "jpeg:80" gives quality 80 and still colour mode 0.
// "lzwfast" reads as lzw, so what follows a keyword without a colon need not be an error.
INSTANTIATE_TEST_SUITE_P(
    table, compressionoptions,
    ::testing::Values(
        parsecase{{}, 0xFFFF, 0, 75, 1}, parsecase{{"-c", "none"}, 1, 0, 75, 1},
        parsecase{{"-c", "packbits"}, 32773, 0, 75, 1}, parsecase{{"-c", "lzw"}, 5, 0, 75, 1},
        parsecase{{"-c", "lzw:2"}, 5, 2, 75, 1}, parsecase{{"-clzw:2"}, 5, 2, 75, 1},
        parsecase{{"-c", "lzwfast"}, 5, 0, 75, 1},
        parsecase{{"-c", "lzw:2", "-c", "lzwfast"}, 5, 2, 75, 1},
        parsecase{{"-c", "zip"}, 32946, 0, 75, 1}, parsecase{{"-c", "zip:"}, 32946, 0, 75, 1},
        parsecase{{"-c", "zip:x"}, 32946, 0, 75, 1}, parsecase{{"-c", "zip:2"}, 32946, 2, 75, 1},
        parsecase{{"-c", "lzw:2", "-c", "zip"}, 32946, 2, 75, 1},
        parsecase{{"-c", "deflate"}, 8, 0, 75, 1}, parsecase{{"-c", "deflate:2"}, 8, 2, 75, 1},
        parsecase{{"-c", "deflate:"}, 8, 0, 75, 1},
        parsecase{{"-c", "zip:2", "-c", "deflate"}, 8, 2, 75, 1},
        parsecase{{"-c", "deflate:2", "-c", "zip"}, 32946, 2, 75, 1},
        parsecase{{"-c", "lzw:2", "-c", "none"}, 1, 2, 75, 1},
        parsecase{{"-c", "lzw:-1"}, 5, 65535, 75, 1}, parsecase{{"-c", "lzw:65538"}, 5, 2, 75, 1},
        parsecase{{"-c", "zstd"}, 50000, 0, 75, 1}, parsecase{{"-c", "zstd:2"}, 50000, 2, 75, 1},
        parsecase{{"-c", "lzma"}, 34925, 0, 75, 1}, parsecase{{"-c", "lzma:2"}, 34925, 2, 75, 1},
        parsecase{{"-c", "jpeg"}, 7, 0, 75, 1}, parsecase{{"-c", "jpeg:90"}, 7, 0, 90, 1},
        parsecase{{"-c", "jpeg:r"}, 7, 0, 75, 0}, parsecase{{"-c", "jpeg:90r"}, 7, 0, 90, 0},
        parsecase{{"-c", "jpeg:r90"}, 7, 0, 75, 0}, parsecase{{"-c", "jpeg: 90"}, 7, 0, 75, 1},
        parsecase{{"-c", "jpeg:-5"}, 7, 0, 75, 1}, parsecase{{"-c", "jpegr"}, 7, 0, 75, 1},
        parsecase{{"-c", "jpeg:0"}, 7, 0, 0, 1}, parsecase{{"-c", "jpeg:abc"}, 7, 0, 75, 1},
        parsecase{{"-c", "jpeg:r", "-c", "jpeg:80"}, 7, 0, 80, 0},
        parsecase{{"-c", "jpeg:50", "-c", "lzw:2"}, 5, 2, 50, 1}));

// WebP's number is a quality, from 1 to 100, as JPEG's; "lossless" is a
// word of its own, and a later -c webp[:Q] is lossy again.
TEST(commandline, fillsthewebpsettings) {
    // A table of its own, as parsecase has no field for `lossless`.
    struct c {
        std::vector<std::string> options;
        int quality;
        bool lossless;
    };
    // The pairs of -c options show that order matters. A later "webp" clears `lossless`, while
    // "webp:lossless" after "webp:40" leaves the quality at 40. Leading zeros are allowed, so 007
    // is 7.
    for (const c &k : std::vector<c>{{{"-c", "webp"}, 75, false},
                                     {{"-c", "webp:1"}, 1, false},
                                     {{"-c", "webp:100"}, 100, false},
                                     {{"-c", "webp:007"}, 7, false},
                                     {{"-c", "webp:lossless"}, 75, true},
                                     {{"-c", "webp:lossless", "-c", "webp"}, 75, false},
                                     {{"-c", "webp:lossless", "-c", "webp:40"}, 40, false},
                                     {{"-c", "webp:40", "-c", "webp:lossless"}, 40, true}}) {
        std::vector<std::string> words = k.options;
        words.insert(words.end(), {"a.tif", "b.tif"});
        commandline cl;
        ASSERT_TRUE(parse(words, cl)) << ::testing::PrintToString(k.options);
        EXPECT_EQ(cl.opts.compression, COMPRESSION_WEBP);
        // The number after "webp:" must not end up as a predictor, as it would after "lzw:".
        EXPECT_EQ(cl.opts.predictor, 0);
        EXPECT_EQ(cl.opts.quality, k.quality) << ::testing::PrintToString(k.options);
        EXPECT_EQ(cl.opts.lossless, k.lossless) << ::testing::PrintToString(k.options);
    }
}

TEST(commandline, fillstheotheroptions) {
    // One object serves all the parses below, so they also show that nothing is carried over from
    // one to the next.
    commandline cl;
    ASSERT_TRUE(parse({"-p", "separate", "-r", "16", "-C", "12", "a.tif", "b.tif"}, cl));
    EXPECT_EQ(cl.opts.planarconfig, 2);
    EXPECT_EQ(cl.opts.rowsperstrip, 16);
    EXPECT_EQ(cl.opts.colormapbits, 12);
    EXPECT_EQ(cl.opts.photometric, 2);
    EXPECT_EQ(cl.opts.memorylimit, quorbel::defaultmemorylimit());  // the cgroup's, if lower
    // The exact default varies with the machine's cgroup, but 2048 MiB is its ceiling, as
    // memorylimitwithin's cases have it.
    EXPECT_LE(cl.opts.memorylimit, uint64_t{2048} << 20);
    EXPECT_FALSE(cl.opts.skipexisting);
    // 0 means that no -j was given. It cannot be mistaken for a request, because "-j 0" is refused
    // as misuse.
    EXPECT_EQ(cl.opts.threads, 0u);
    EXPECT_STREQ(cl.input, "a.tif");
    EXPECT_STREQ(cl.output, "b.tif");

    // The last -p wins. Values of -r and -C that are no numbers are read as 0 and not refused,
    // unlike those of -j and -M.
    ASSERT_TRUE(parse({"-p", "separate", "-p", "contig", "-r", "abc", "-C", "x", "a", "b"}, cl));
    EXPECT_EQ(cl.opts.planarconfig, 1);
    EXPECT_EQ(cl.opts.rowsperstrip, 0);
    EXPECT_EQ(cl.opts.colormapbits, 0);

    ASSERT_TRUE(parse({"-M", "4096", "-j", "3", "-n", "a", "b"}, cl));
    // -M counts MiB and the setting holds bytes: 4096 MiB is 2^32, one more than 32 bits can hold.
    EXPECT_EQ(cl.opts.memorylimit, uint64_t{4096} << 20);
    EXPECT_TRUE(cl.opts.skipexisting);
    EXPECT_EQ(cl.opts.threads, 3u);
    EXPECT_TRUE(cl.opts.sync);
    // With -d one file name is enough, where without it an input and an output are both needed.
    ASSERT_TRUE(parse({"--no-sync", "-d", "rgb", "a"}, cl));
    EXPECT_FALSE(cl.opts.sync);
    ASSERT_TRUE(parse({"a", "b"}, cl));  // a second parse starts afresh
    EXPECT_TRUE(cl.opts.sync);
    EXPECT_EQ(cl.opts.planarconfig, 1);
    // -1 means that no -r was given, which differs from the 0 that "abc" left above.
    EXPECT_EQ(cl.opts.rowsperstrip, -1);
    EXPECT_EQ(cl.opts.colormapbits, -1);
}

// -d takes any number of inputs, from one on, and the options around them;
// options that do not go together are refused with it as without.
TEST(commandline, dtakestheinputsthatfollowit) {
    commandline cl;
    ASSERT_TRUE(parse({"-a", "-d", "rgb", "-j", "2", "a.tif", "b.tif", "c.tif"}, cl));
    EXPECT_STREQ(cl.directory, "rgb");
    ASSERT_EQ(cl.inputs.size(), 3u);
    EXPECT_STREQ(cl.inputs[0], "a.tif");
    EXPECT_STREQ(cl.inputs[2], "c.tif");
    EXPECT_TRUE(cl.opts.allpages);
    EXPECT_EQ(cl.opts.threads, 2u);
    // With -d the names go into `inputs`, and the single `input` stays null, so code that uses it
    // must look at `directory` first.
    EXPECT_EQ(cl.input, nullptr);
    // The value may be joined to its option, and "--" ends the options, so "-a.tif" is taken as a
    // file name and not as -a with more letters.
    ASSERT_TRUE(parse({"-drgb", "--", "-a.tif"}, cl));
    ASSERT_EQ(cl.inputs.size(), 1u);
    EXPECT_STREQ(cl.inputs[0], "-a.tif");
    // The first two lack an input or the folder's name. The others have both, but pair -a with
    // --cog and -r with -t.
    for (const std::vector<std::string> &words : {std::vector<std::string>{"-d", "rgb"},
                                                  {"-d"},
                                                  {"-a", "--cog", "-d", "rgb", "a.tif"},
                                                  {"-r", "8", "-t", "16", "-d", "rgb", "a.tif"}}) {
        EXPECT_FALSE(parse(words, cl)) << ::testing::PrintToString(words);
        // A refused parse leaves its message in `misuse`, as one whole line with its newline.
        EXPECT_EQ(std::count(cl.misuse.begin(), cl.misuse.end(), '\n'), 1) << cl.misuse;
    }
    // The parse before this one was refused after being given -d, so this also checks that a
    // failure leaves no folder or inputs behind.
    ASSERT_TRUE(parse({"a", "b"}, cl));  // a second parse starts afresh
    EXPECT_EQ(cl.directory, nullptr);
    EXPECT_TRUE(cl.inputs.empty());
}

TEST(commandline, refusesmisuse) {
    // In the row with "-r", "-c", the second word is the value of -r, so lzw, a and b are left as
    // three file names, one too many. Codec names are matched by case, which is why "LZW" and
    // "Zip" are refused.
    const std::vector<std::vector<std::string>> misuse = {
        {},
        {"in.tif"},
        {"in.tif", "out.tif", "more.tif"},
        {"-c", "LZW", "a", "b"},
        {"-c", "Zip", "a", "b"},
        {"-c", "deflat", "a", "b"},
        {"-c", "Deflate:2", "a", "b"},
        {"-c", "nonex", "a", "b"},
        {"-c", "packbits:1", "a", "b"},
        {"-p", "Contig", "a", "b"},
        {"-x", "a", "b"},
        {"a", "b", "-c"},
        {"-r", "-c", "lzw", "a", "b"},  // -c is the value of -r
        {"-M", "0", "a", "b"},
        {"-M", "-5", "a", "b"},
        {"-M", "12k", "a", "b"},
        {"-M", "", "a", "b"},
        {"-M", "99999999999999", "a", "b"},
        {"-j", "0", "a", "b"},
        {"-j", "x", "a", "b"},
        {"-j", "2000", "a", "b"},
        {"-j", "-1", "a", "b"},
    };
    for (const auto &words : misuse) {
        // A new object for each row, so a message found here cannot be one left by the row before.
        commandline cl;
        EXPECT_FALSE(parse(words, cl)) << ::testing::PrintToString(words);
        // Its line, and one line only, comes with it.
        EXPECT_EQ(cl.misuse.rfind("quorbel: ", 0), 0u) << ::testing::PrintToString(words);
        EXPECT_EQ(std::count(cl.misuse.begin(), cl.misuse.end(), '\n'), 1) << cl.misuse;
        // With the count of one above, a newline at the end means that the message is a single
        // complete line with nothing after it.
        EXPECT_EQ(cl.misuse.back(), '\n');
    }
}

// The usage text printed on misuse, pinned byte for byte in one file that
// every test of misuse shares.
const std::string usagetext = harness::usagetext();

// Every way to misuse the tool: one line that names the option, value or
// file names and says what is wrong, then the usage text as it always was.
TEST(usage, followsalinethatsayswhatiswrong) {
    // These endings are shared by the messages below. Their wording differs with the kind of
    // misuse, so a change to one in the tool has to be made here too.
    const std::string options = "; quorbel --help lists the options\n";
    const std::string them = "; quorbel --help lists them\n";
    const std::string needed =
        ", where an input and an output are needed; quorbel --help says more\n";
    const std::string webp =
        ": WebP takes a quality from 1 to 100, or lossless; quorbel --help says more\n";
    // The first mistake is the one reported: "-c bogus -p x a" also has a bad -p and too few
    // names, but names bogus alone. In "-qy" the -q is accepted and -y named. "webplossless"
    // begins with webp, so it gets the WebP message and not the one for an unknown compression.
    // With too many names the message gives the count and quotes the third, the first that has no
    // place: a, b, "c d" and e make 4, and "c d" is shown.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-x", "a", "b"}, "quorbel: unknown option -x" + options},
        {{"-qy", "a", "b"}, "quorbel: unknown option -y" + options},
        {{"--fast", "a", "b"}, "quorbel: unknown option --fast" + options},
        {{"--cog=yes", "a", "b"}, "quorbel: --cog=yes: --cog takes no value" + options},
        {{"--no-sync=1", "a", "b"}, "quorbel: --no-sync=1: --no-sync takes no value" + options},
        {{"-c"}, "quorbel: -c needs a value" + options},
        {{"a", "b", "-p"}, "quorbel: -p needs a value" + options},
        {{"a", "b", "-j"}, "quorbel: -j needs a value" + options},
        {{"-c", "ZIP", "a", "b"}, "quorbel: unknown compression \"ZIP\" for -c" + them},
        {{"-c", "g4", "a", "b"}, "quorbel: unknown compression \"g4\" for -c" + them},
        {{"-c", "deflat", "a", "b"}, "quorbel: unknown compression \"deflat\" for -c" + them},
        {{"-cpackbits:1", "a", "b"}, "quorbel: unknown compression \"packbits:1\" for -c" + them},
        {{"-c", "", "a", "b"}, "quorbel: unknown compression \"\" for -c" + them},
        {{"-p", "Contig", "a", "b"},
         "quorbel: unknown planar configuration \"Contig\" for -p" + them},
        {{"-c", "webp:0", "a", "b"}, "quorbel: -c webp:0" + webp},
        {{"-c", "webp:101", "a", "b"}, "quorbel: -c webp:101" + webp},
        {{"-c", "webp:-5", "a", "b"}, "quorbel: -c webp:-5" + webp},
        {{"-c", "webp: 90", "a", "b"}, "quorbel: -c webp: 90" + webp},
        {{"-c", "webp:90r", "a", "b"}, "quorbel: -c webp:90r" + webp},
        {{"-c", "webp:", "a", "b"}, "quorbel: -c webp:" + webp},
        {{"-c", "webp:2:lossless", "a", "b"}, "quorbel: -c webp:2:lossless" + webp},
        {{"-c", "webp:Lossless", "a", "b"}, "quorbel: -c webp:Lossless" + webp},
        {{"-c", "webplossless", "a", "b"}, "quorbel: -c webplossless" + webp},
        {{"-c", "bogus", "-p", "x", "a"}, "quorbel: unknown compression \"bogus\" for -c" + them},
        {{}, "quorbel: no file names given" + needed},
        {{"-a", "-c", "lzw"}, "quorbel: no file names given" + needed},
        {{"one.tif"}, "quorbel: one file name given (\"one.tif\")" + needed},
        {{"-r", "-c", "a"}, "quorbel: one file name given (\"a\")" + needed},
        {{"a", "b", "c"}, "quorbel: 3 file names given (the third \"c\")" + needed},
        {{"a", "-q", "b", "c d", "e"}, "quorbel: 4 file names given (the third \"c d\")" + needed},
    };
    for (const auto &[args, line] : cases) {
        // The built tool is run here, not parse(), so the exit status and both output streams are
        // checked as a user would meet them.
        const harness::result r = harness::run(args);
        EXPECT_EQ(r.status, 255) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line + usagetext) << ::testing::PrintToString(args);
    }
    // The text expected above comes from a file, so changing that file and the tool alike would
    // pass unnoticed. The fixed length makes a change in size show up here.
    EXPECT_EQ(usagetext.size(), 668u);
}

TEST(usage, followsonelinenamingarefusedvalueandwhy) {
    const std::string threads =
        ": not a whole number of threads from 1 to 1024; quorbel --help says more\n";
    const std::string mib =
        ": not a whole number of MiB from 1 to 1099511627776; quorbel --help says more\n";
    // The value is echoed as given but set apart from its option, so "-j4x" is reported as "-j
    // 4x". An empty value leaves nothing between "-j " and the colon. The 23-digit number is too
    // large for 64 bits and must be refused, not wrapped into the range; 1099511627777 is just one
    // past the end.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-j", "0x", "a", "b"}, "quorbel: -j 0x" + threads},
        {{"-j", "0", "a", "b"}, "quorbel: -j 0" + threads},
        {{"-j", "1025", "a", "b"}, "quorbel: -j 1025" + threads},
        {{"-j", "-1", "a", "b"}, "quorbel: -j -1" + threads},
        {{"-j4x", "a", "b"}, "quorbel: -j 4x" + threads},
        {{"-j", "", "a", "b"}, "quorbel: -j " + threads},
        {{"-M", "0", "a", "b"}, "quorbel: -M 0" + mib},
        {{"-M", "12k", "a", "b"}, "quorbel: -M 12k" + mib},
        {{"-M", "1099511627777", "a", "b"}, "quorbel: -M 1099511627777" + mib},
        {{"-M", "99999999999999999999999", "a", "b"}, "quorbel: -M 99999999999999999999999" + mib},
        {{"-j", "2", "-M", "x", "-j", "y", "a", "b"}, "quorbel: -M x" + mib},  // the first refused
    };
    for (const auto &[args, line] : cases) {
        const harness::result r = harness::run(args);
        EXPECT_EQ(r.status, 255) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line + usagetext);
    }
    commandline cl;  // the ends of the ranges are taken
    ASSERT_TRUE(parse({"-j", "1024", "-M", "1099511627776", "a", "b"}, cl));
    EXPECT_EQ(cl.opts.threads, 1024u);
    // The top of the range is 2^40 MiB. Times 2^20 bytes that is 2^60, which still fits in the
    // 64-bit setting.
    EXPECT_EQ(cl.opts.memorylimit, uint64_t{1} << 60);
}

}  // namespace

namespace {

// `lines` must end with a null pointer, which stops the loop. The strings hold no newline of their
// own, so one is added to each, as the tool prints them.
std::string joined(const char *const *lines) {
    std::string text;
    for (; *lines; ++lines)
        text += std::string(*lines) + "\n";
    return text;
}

}  // namespace

TEST(help, printsthefullhelponstandardoutputandexits0) {
    const std::string text = joined(quorbel::helptext);
    // Help wins over the rest of the command line: it needs no file names, and with "a" and "b"
    // given it still prints the text and exits 0. It goes to standard output, where misuse writes
    // to standard error.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"-c", "lzw", "--help"}, {"-h", "a", "b"}}) {
        const harness::result r = harness::run(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, text);
    }
    // Every option and value form, the colormap rule and the statuses, in
    // lines that fit 80 columns.
    for (const char *want : {"-p contig",
                             "-p separate",
                             "-r N",
                             "-C 8",
                             "-C 16",
                             "-C -1",
                             "-c none",
                             "-c packbits",
                             "-c lzw[:N]",
                             "-c deflate[:N]",
                             "-c zip[:N]",
                             "-c zstd[:N]",
                             "-c lzma[:N]",
                             "-c jpeg ",
                             "-c jpeg:Q ",
                             "-c jpeg:r ",
                             "-c jpeg:Qr ",
                             "-c webp ",
                             "-c webp:Q ",
                             "-c webp:lossless ",
                             "-t N, -t WxH",
                             "-O nearest",
                             "-O mode",
                             "--cog",
                             "-j N",
                             "-M MiB",
                             "-n",
                             "-q",
                             "--no-sync",
                             "--version",
                             "above\n                 255 makes it 16-bit",
                             "255  misuse",
                             "254  the output"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    // At most 79 characters, so that a line and its end fit a terminal of 80 columns.
    for (const char *const *line = quorbel::helptext; *line; ++line)
        EXPECT_LT(std::string(*line).size(), 80u) << *line;
}

TEST(help, versionnamesthetoolandthelibrary) {
    const harness::result r = harness::run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 looks at the start alone, so this is a test of a prefix. The library's
    // version number after it is left open, since it depends on the libtiff in use.
    EXPECT_EQ(r.out.rfind("quorbel " QUORBEL_TEST_VERSION "\nLIBTIFF, Version ", 0), 0u) << r.out;
    // Then the limit a run takes without -M.
    EXPECT_NE(r.out.find("\n-M by default: "), std::string::npos) << r.out;
    // Three lines in all: the tool, the library and the default of -M. Anything further printed
    // about the library would fail here.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}
