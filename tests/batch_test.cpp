// Many files in one run (-d DIR): each output as its own run makes it,
// failures that leave their file as it was and let the run go on, the
// refusals that come before anything is written, the summary, the status,
// and a signal part way through.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "harness.h"

namespace {

// This text is not a TIFF, so no converted output can equal it. A file that still reads back as
// this was not replaced, and one that reads otherwise was.
const std::string oldoutput = "the old output, which must stay as it was";

// Takes `args` by value, so the caller's list is unchanged and can serve for several runs. `more`
// goes at the end, so nested calls build a command line from left to right.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Each test gets four folders: `in` for the inputs, `out` for what the run of many files makes,
// `alone` for the outputs of single runs, and `tmp` for TMPDIR. Keeping `alone` apart from `out`
// lets a test list `out` and find only what the run of many left there.
class batch : public harness::scratch {
protected:
    // The override hides the base's SetUp, so it has to call it. A folder that cannot be made is a
    // fatal failure here, and googletest then skips the test's body.
    void SetUp() override {
        harness::scratch::SetUp();
        for (const char *dir : {"in", "out", "alone", "tmp"})
            ASSERT_EQ(mkdir(path(dir).c_str(), 0700), 0);
    }

    std::string input(const std::string &name) const { return path("in/" + name); }
    std::string output(const std::string &name) const { return path("out/" + name); }

    // Points the tool's TMPDIR at the scratch folder that expectnotemporary lists. A run started
    // without this could leave files elsewhere that the check would not see. The options come in
    // by value, so a caller's own stay as they were.
    harness::runoptions inscratch(harness::runoptions ro = {}) {
        ro.environment.push_back("TMPDIR=" + path("tmp"));
        return ro;
    }

    // Neither a temporary file beside the outputs nor one in TMPDIR, but
    // for ThreadSanitizer's own, which its runtime makes there before the
    // tool starts and leaves when a signal ends the process.
    void expectnotemporary() {
        // A leading dot is what marks a temporary file here and in `placed`, so no test may give
        // an output such a name.
        for (const std::string &name : harness::listdir(path("out")))
            EXPECT_NE(name[0], '.') << name;
        std::vector<std::string> left;
        // rfind from position 0 matches only a prefix. ThreadSanitizer's files are removed, not
        // just passed over, so they do not pile up when a test calls this in a loop. Whatever else
        // is found is collected, so that a failure prints the names.
        for (const std::string &name : harness::listdir(path("tmp"))) {
            if (name.rfind("tsan.rodata.", 0) == 0)
                unlink(path("tmp/" + name).c_str());
            else
                left.push_back(name);
        }
        EXPECT_EQ(left, std::vector<std::string>{});
    }
};

// Sizes and kinds that take different paths: one strip, many strips
// spread over threads, few bits, tiles, several pages.
std::vector<std::pair<std::string, fixture::image>> mixture() {
    // The strips and tiles do not divide evenly: 900 rows in strips of 8 make 112 full strips and
    // one of 4 rows, and 100 by 70 in tiles of 32 makes 4 across and 3 down, the last ones only
    // partly used. A row of 33 one-bit pixels takes 5 bytes, with a single bit used in the fifth.
    fixture::image tiny;
    fixture::image large;
    large.width = 700;
    large.length = 900;
    large.rowsperstrip = 8;
    fixture::image onebit;
    onebit.width = 33;
    onebit.length = 20;
    onebit.bitspersample = 1;
    onebit.map = fixture::wide(2);
    fixture::image tiled;
    tiled.width = 100;
    tiled.length = 70;
    tiled.tilewidth = tiled.tilelength = 32;
    fixture::image pages;
    pages.width = 40;
    pages.length = 30;
    pages.pages = 3;
    return {{"tiny.tif", tiny},
            {"large.tif", large},
            {"one bit.tif", onebit},
            {"tiled.tif", tiled},
            {"pages.tif", pages}};
}

TEST_F(batch, everyoutputisbyteforbytethatofitsownrun) {
    std::vector<std::string> inputs;
    for (const auto &[name, img] : mixture()) {
        fixture::write(input(name), img);
        inputs.push_back(input(name));
    }
    // Both runs of a set get the same options, so a difference in bytes can only come from
    // converting the files together. The sets without -a convert just the first page of pages.tif.
    const std::vector<std::vector<std::string>> optionsets = {
        {},
        {"-c", "zip:2", "-j", "3"},
        {"-c", "lzw:2", "-p", "separate", "-r", "3", "-j", "8", "-M", "16"},
        {"-t", "32", "-O", "mode", "-c", "zstd"},
        {"--cog", "-A", "-c", "deflate:2", "-j", "2"},
        {"-a", "-c", "jpeg:90"},
        {"-a", "-j", "1"},
    };
    for (const std::vector<std::string> &tight : optionsets) {
        const std::vector<std::string> options = harness::withcoderoom(tight);
        std::string shown;
        for (const std::string &o : options)
            shown += o + " ";
        SCOPED_TRACE(shown);
        // Clears what the set before left, so that an old output cannot stand in for one this run
        // failed to make.
        for (const std::string &name : harness::listdir(path("out")))
            unlink(output(name).c_str());
        for (const auto &[name, img] : mixture()) {
            const harness::result alone =
                harness::run(with(options, {"-q", input(name), path("alone/" + name)}));
            ASSERT_EQ(alone.status, 0) << alone.err;
        }
        // The inner call adds -q and -d to the options and the outer one puts the inputs last, as
        // in "-c zip:2 -j 3 -q -d out in/tiny.tif in/large.tif".
        const harness::result r =
            harness::run(with(with(options, {"-q", "-d", path("out")}), inputs), inscratch());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const auto &[name, img] : mixture())
            EXPECT_EQ(harness::readfile(output(name)), harness::readfile(path("alone/" + name)))
                << name;
        expectnotemporary();
    }
}

// New outputs get the permissions a plain create would under the caller's
// umask, however many threads make them at once: the mask is read once,
// before they start, since reading it sets it for a moment.
TEST_F(batch, everynewoutputhasthemodethecallersumaskleaves) {
    // One image is written once and its bytes are copied to 600 names. The names must differ,
    // since an output takes its input's file name and two inputs alike in that are refused.
    fixture::write(input("f.tif"), fixture::image{});
    const std::string bytes = harness::readfile(input("f.tif"));
    std::vector<std::string> inputs;
    for (int i = 0; i < 600; i++) {
        inputs.push_back(input("f" + std::to_string(i) + ".tif"));
        harness::writefile(inputs.back(), bytes);
    }
    // 022 leaves 0644 of 0666 and 027 leaves 0640, so a mode fixed in the tool could not pass
    // both.
    for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
        SCOPED_TRACE(mask);
        for (const std::string &name : harness::listdir(path("out")))
            unlink(output(name).c_str());
        // The tool inherits the mask from this process. It is put back straight after the run,
        // before an assertion can leave the test, or the files made later by this process would
        // get it too.
        const mode_t before = umask(mask);
        const harness::result r =
            harness::run(with({"-q", "--no-sync", "-j", "8", "-d", path("out")}, inputs));
        umask(before);
        ASSERT_EQ(r.status, 0) << r.err;
        // Wrong modes are counted, so that one cause gives one failure and not 600. Masking with
        // 0777 drops the file type bits that st_mode also holds.
        size_t wrong = 0;
        for (const std::string &name : harness::listdir(path("out"))) {
            struct stat st;
            ASSERT_EQ(stat(output(name).c_str(), &st), 0);
            wrong += (st.st_mode & 0777) != (0666 & ~mask);
        }
        EXPECT_EQ(wrong, 0u);
        // With no outputs at all the count of wrong modes would be 0 as well, so the number of
        // files is checked too.
        EXPECT_EQ(harness::listdir(path("out")).size(), inputs.size());
    }
}

// The inputs, given in this order, and what becomes of each.
struct outcome {
    const char *name;
    int status;  // of its own run
};

TEST_F(batch, failuresleavetheiroutputasitwasthesummarycountsandthefirstfailuresetsthestatus) {
    fixture::write(input("a.tif"), fixture::image{});
    fixture::write(input("b.tif"), fixture::image{});
    harness::writefile(input("not a tiff.tif"), "plain text, not an image\n");
    fixture::image rgb;
    rgb.photometric = PHOTOMETRIC_RGB;
    rgb.samplesperpixel = 3;
    rgb.hascolormap = false;
    fixture::write(input("rgb.tif"), rgb);
    fixture::write(input("unwritable.tif"), fixture::image{});
    // A file cannot be put in place over a directory, so this one fails on the output's side, with
    // 254, where a bad input gives 255.
    ASSERT_EQ(mkdir(output("unwritable.tif").c_str(), 0700), 0);  // cannot be replaced
    struct c {
        std::vector<outcome> files;
        std::vector<std::string> options;
        int status;
        std::string summary;
    };
    const std::string in = path("in/");
    // The third and fourth cases hold the same two failures in opposite order: 254 when
    // unwritable.tif comes first, 255 when rgb.tif does. Both the status and the names in the
    // summary follow the order of the arguments, not how grave a failure is or which file ended
    // first.
    const std::vector<c> cases = {
        {{{"a.tif", 0}, {"b.tif", 0}}, {}, 0, "quorbel: 2 files converted, none failed\n"},
        {{{"a.tif", 0}, {"not a tiff.tif", 255}, {"b.tif", 0}},
         {},
         255,
         "quorbel: 2 files converted, 1 failed: " + in + "not a tiff.tif\n"},
        {{{"a.tif", 0}, {"unwritable.tif", 254}, {"rgb.tif", 255}, {"b.tif", 0}},
         {"-j", "1"},
         254,
         "quorbel: 2 files converted, 2 failed: " + in + "unwritable.tif, " + in + "rgb.tif\n"},
        {{{"rgb.tif", 255}, {"unwritable.tif", 254}},
         {},
         255,
         "quorbel: 0 files converted, 2 failed: " + in + "rgb.tif, " + in + "unwritable.tif\n"},
        {{{"not a tiff.tif", 255}, {"a.tif", 0}}, {"-q"}, 255, ""},
    };
    for (const c &k : cases) {
        std::vector<std::string> args = with(k.options, {"-d", path("out")});
        std::string shown;
        for (const outcome &f : k.files) {
            shown += std::string(f.name) + " ";
            args.push_back(input(f.name));
            // Written again for every case, as the case before has replaced the outputs of the
            // files that went through. The directory named unwritable.tif is left alone.
            if (std::string(f.name) != "unwritable.tif")
                harness::writefile(output(f.name), oldoutput);
        }
        SCOPED_TRACE(shown);
        const harness::result r = harness::run(args, inscratch());
        EXPECT_EQ(r.status, k.status) << r.err;
        // The summary is the last line; each failure's own message names
        // its file.
        ASSERT_GE(r.err.size(), k.summary.size());
        // The size check before this keeps the unsigned subtraction from wrapping round, which
        // would make substr throw.
        EXPECT_EQ(r.err.substr(r.err.size() - k.summary.size()), k.summary) << r.err;
        for (const outcome &f : k.files) {
            if (f.status == 0) {
                // The files meant to succeed are all the default image, so one expected result
                // serves for each.
                EXPECT_EQ(harness::readrgb(output(f.name)).rgb,
                          fixture::expected(fixture::image{}, fixture::narrow()))
                    << f.name;
            } else {
                // A bad input is named by its input path and a failed write by its output path, so
                // either will do. The ": " after the path matters: in the summary a name is
                // followed by a comma or the line's end, so the summary alone cannot satisfy this.
                EXPECT_TRUE(r.err.find(input(f.name) + ": ") != std::string::npos ||
                            r.err.find(output(f.name) + ": ") != std::string::npos)
                    << f.name << ": no message names it in: " << r.err;
                if (std::string(f.name) != "unwritable.tif") {
                    EXPECT_EQ(harness::readfile(output(f.name)), oldoutput) << f.name;
                }
            }
        }
        expectnotemporary();
    }
}

TEST_F(batch, thesummarynamesthefailedonlywhentheyarefew) {
    std::vector<std::string> args = {"-d", path("out")};
    // Two failures are still listed by name in the test above; with eleven the summary gives the
    // count alone.
    for (int i = 0; i < 11; i++) {
        const std::string name = input("bad" + std::to_string(i) + ".tif");
        harness::writefile(name, "not a TIFF\n");
        args.push_back(name);
    }
    const harness::result r = harness::run(args);
    EXPECT_EQ(r.status, 255);
    const std::string summary = "quorbel: 0 files converted, 11 failed\n";
    ASSERT_GE(r.err.size(), summary.size());
    EXPECT_EQ(r.err.substr(r.err.size() - summary.size()), summary) << r.err;
}

// A file whose plan is over -M alone fails with the message of its own
// run; the others, within it, still share it.
TEST_F(batch, afileoverthememorylimitalonefailsasitwouldaloneandtheothersgothrough) {
    fixture::image huge;
    huge.width = 2000;
    huge.length = 2000;
    huge.rowsperstrip = 16;
    fixture::write(input("huge.tif"), huge);
    fixture::write(input("small.tif"), fixture::image{});
    // The limit the small file needs: under what the huge one does.
    const std::string limit = std::to_string(harness::neededmib(
        harness::run({"-q", "-M", "1", input("small.tif"), path("alone/small.tif")}).err));
    const harness::result alone =
        harness::run({"-q", "-M", limit, input("huge.tif"), path("alone/huge.tif")});
    ASSERT_EQ(alone.status, 255);
    const harness::result r = harness::run(
        {"-q", "-M", limit, "-d", path("out"), input("small.tif"), input("huge.tif")}, inscratch());
    EXPECT_EQ(r.status, 255);
    // The whole text is compared. The two runs give huge.tif different output paths, so the
    // message must not hold one.
    EXPECT_EQ(r.err, alone.err);
    EXPECT_EQ(harness::listdir(path("out")), std::vector<std::string>{"small.tif"});
    expectnotemporary();
}

TEST_F(batch, refusalscomebeforeanythingiswrittenonelineeach) {
    fixture::write(input("a.tif"), fixture::image{});
    ASSERT_EQ(mkdir(path("in/sub").c_str(), 0700), 0);
    // Has the same last part as in/a.tif, so with -d both would go to one output.
    fixture::write(path("in/sub/a.tif"), fixture::image{});
    harness::writefile(path("a file"), "not a folder\n");
    fixture::write(output("b.tif"), fixture::image{});
    // The output's path differs from the input's but leads to the same file, so comparing the
    // paths as text would not find the clash.
    ASSERT_EQ(symlink(input("a.tif").c_str(), output("a.tif").c_str()), 0);
    const std::string in = path("in/"), out = path("out/");
    struct c {
        std::vector<std::string> args;
        std::string err;
    };
    // Cases refused for their arguments alone use the empty folder `alone`, which must stay empty.
    // The one with "out/" also shows that a folder's trailing slash is not doubled in the output's
    // name.
    const std::vector<c> cases = {
        {{"-d", path("missing"), input("a.tif")},
         "quorbel: -d " + path("missing") + ": No such file or directory\n"},
        {{"-d", path("a file"), input("a.tif")},
         "quorbel: -d " + path("a file") + ": Not a directory\n"},
        {{"-d", "-", input("a.tif")},
         "quorbel: -d needs a folder; - (standard output) is not one\n"},
        {{"-d", path("alone"), "-"}, "quorbel: -d converts files; - (standard input) is not one\n"},
        {{"-d", path("alone"), input("a.tif"), path("in/sub/a.tif")},
         "quorbel: " + in + "a.tif and " + in + "sub/a.tif would both be written to " +
             path("alone") + "/a.tif\n"},
        {{"-d", path("alone"), path("in/sub/")},
         "quorbel: " + in + "sub/: no file name to give its output\n"},
        // The output is the input through a link, or is another input.
        {{"-d", path("out"), input("a.tif")},
         "quorbel: " + out + "a.tif, the output of " + in + "a.tif, is the input " + in +
             "a.tif\n"},
        {{"-d", path("out/"), output("b.tif")},
         "quorbel: " + out + "b.tif, the output of " + out + "b.tif, is the input " + out +
             "b.tif\n"},
        // Every refusal is named, not the first alone.
        {{"-d", path("missing"), input("a.tif"), "-"},
         "quorbel: -d " + path("missing") +
             ": No such file or directory\nquorbel: -d converts files; - (standard input) is not "
             "one\n"},
    };
    // b.tif is both an input and its own output in one case, so its bytes are kept to show that
    // the refusal came before it was touched.
    const std::string before = harness::readfile(output("b.tif"));
    for (const c &k : cases) {
        SCOPED_TRACE(k.err);
        const harness::result r = harness::run(k.args, inscratch());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, k.err);
        EXPECT_EQ(harness::listdir(path("alone")), std::vector<std::string>{});
        EXPECT_EQ(harness::listdir(path("out")), (std::vector<std::string>{"a.tif", "b.tif"}));
        EXPECT_EQ(harness::readfile(output("b.tif")), before);
        expectnotemporary();
    }
}

TEST_F(batch, dwithoutaninputismisusewiththeusagetext) {
    // -q is given to show that it silences neither the message nor the usage text.
    const harness::result r = harness::run({"-q", "-d", path("out")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "quorbel: -d given without an input to convert into it; quorbel --help says "
                     "more\n" +
                         harness::usagetext());
}

// Whether process `pid` has not ended yet; it is left to be waited for.
bool running(pid_t pid) {
    siginfo_t info{};
    // WNOHANG makes the call return at once, with si_pid 0 while the process still runs. WNOWAIT
    // leaves an ended process unreaped, so that its status can still be collected afterwards. A
    // failed call counts as not running, which ends the loop that polls this.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// The outputs with their names, not counting temporary files.
size_t placed(const std::vector<std::string> &names) {
    // A result below the size of the same listing means that a temporary file is there.
    size_t n = 0;
    for (const std::string &name : names)
        n += name[0] != '.';
    return n;
}

TEST_F(batch, asignalremovesthetemporaryfilesinflightandleaveseveryoutputinplace) {
    fixture::image img;
    img.width = 600;
    img.length = 600;
    img.rowsperstrip = 16;
    // All the inputs are this one image, so the expected pixels are worked out once.
    const std::vector<uint8_t> want = fixture::expected(img, fixture::narrow());
    std::vector<std::string> args = {"-q", "-c", "zip:2", "-r", "1", "-j", "4", "-d", path("out")};
    const int files = 60;
    for (int i = 0; i < files; i++) {
        const std::string name = "f" + std::to_string(i) + ".tif";
        fixture::write(input(name), img);
        args.push_back(input(name));
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        for (const std::string &name : harness::listdir(path("out")))
            unlink(output(name).c_str());
        for (int i = 0; i < files; i++)
            harness::writefile(output("f" + std::to_string(i) + ".tif"), oldoutput);
        // Once a few files are in place and others are being written.
        harness::runoptions ro = inscratch();
        // Polls the outputs while the tool runs and sends the signal only when at least three have
        // changed and another is being written. Without the second condition the signal could fall
        // between files, with nothing to clean up.
        ro.whilerunning = [&](pid_t pid) {
            size_t done = 0;
            while (running(pid)) {
                // Counted afresh on each pass; otherwise one finished file seen on three passes
                // would count as three.
                done = 0;
                for (int i = 0; i < files; i++)
                    done += harness::readfile(output("f" + std::to_string(i) + ".tif")) !=
                            oldoutput;
                if (done >= 3 &&
                    (placed(harness::listdir(path("out"))) < harness::listdir(path("out")).size() ||
                     harness::holdsunnamed(pid, path("out"))))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Also reached when the tool ended before the moment came. The status is then not the
            // signal's, and the check after the run fails.
            kill(pid, sig);
        };
        const harness::result r = harness::run(args, ro);
        // The shell's convention for a process ended by a signal: 143 for SIGTERM, 130 for SIGINT,
        // 129 for SIGHUP.
        ASSERT_EQ(r.status, 128 + sig) << r.err;
        int converted = 0;
        for (int i = 0; i < files; i++) {
            const std::string name = output("f" + std::to_string(i) + ".tif");
            // An output is either the old text, untouched, or a complete new image. A half-written
            // one is not the old text, so it goes on to the comparison of pixels and fails there.
            if (harness::readfile(name) == oldoutput)
                continue;
            converted++;
            EXPECT_EQ(harness::readrgb(name).rgb, want) << name;
        }
        // Three were already seen in place when the signal was sent, and a signal must not undo
        // them. Fewer than all shows that it did stop the run.
        EXPECT_GE(converted, 3);
        EXPECT_LT(converted, files);
        expectnotemporary();
    }
}

}  // namespace
