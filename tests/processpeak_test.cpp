// -M bounds the whole process: at the figure a refusal names, the run goes
// through with the peak resident memory of its process (its code and
// libraries, the allocator's heaps, every thread) within that figure, at
// any number of threads, and under -d with several files at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "harness.h"

namespace {

unsigned cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

// A uniform image in strips of Deflate, quick to make and to read: its
// tiles, their tables and the overviews' make the figure.
fixture::image uniform(uint32_t side) {
    fixture::image img;
    img.width = img.length = side;
    img.compression = COMPRESSION_ADOBE_DEFLATE;
    img.rowsperstrip = 64;
    img.fill = 200;
    return img;
}

// Every pixel its own index: what keeps WebP's encoder busiest.
fixture::image noise(uint32_t side) {
    fixture::image img;
    img.width = img.length = side;
    std::mt19937 random(7);
    for (uint64_t i = 0; i < uint64_t{side} * side; i++)
        img.pixels.push_back(static_cast<uint16_t>(random() % 256));
    return img;
}

class processpeak : public harness::scratch {
protected:
    // Runs the tool with `args` in a process of its own: its status, and
    // its peak in `peakkb`.
    int run(const std::vector<std::string> &args, long &peakkb) {
        harness::runoptions ro;
        ro.prefix = {QUORBEL_PEAKOF, path("peak")};
        const harness::result r = harness::run(args, ro);
        peakkb = std::stol("0" + harness::readfile(path("peak")));
        if (r.status != 0)
            ADD_FAILURE() << r.err;
        return r.status;
    }

    // The figure a run of `args` refused at -M 1 names.
    unsigned long long needed(const std::vector<std::string> &args) {
        std::vector<std::string> all{"-M", "1"};
        all.insert(all.end(), args.begin(), args.end());
        const harness::result r = harness::run(all);
        EXPECT_EQ(r.status, 255) << r.err;
        return harness::neededmib(r.err);
    }

    // At -M `limit` and each of `threads`, `args` goes through within it.
    void within(const std::vector<std::string> &args, unsigned long long limit,
                const std::vector<unsigned> &threads) {
        for (unsigned j : threads) {
            SCOPED_TRACE("-M " + std::to_string(limit) + " -j " + std::to_string(j));
            std::vector<std::string> all{"-q", "-M", std::to_string(limit), "-j",
                                         std::to_string(j)};
            all.insert(all.end(), args.begin(), args.end());
            long peakkb = 0;
            ASSERT_EQ(run(all, peakkb), 0);
            EXPECT_GT(peakkb, 0);
            EXPECT_LE(static_cast<unsigned long long>(peakkb), limit * 1024)
                << "a peak of " << peakkb << " KiB";
        }
    }
};

TEST_F(processpeak, atthefigurenamedarunstayswithinitatanynumberofthreads) {
    if (harness::sanitized)
        GTEST_SKIP() << "shadow memory and quarantine inflate peaks";
    fixture::write(path("uniform.tif"), uniform(4000));
    fixture::write(path("noise.tif"), noise(512));
    struct example {
        const char *what;
        std::vector<std::string> options;
        const char *input;
    };
    const std::vector<example> examples{
        {"COG of small tiles, alpha", {"--cog", "-t", "16", "-A"}, "uniform.tif"},
        {"COG of small tiles, most frequent index",
         {"--cog", "-t", "16", "-O", "mode"},
         "uniform.tif"},
        {"JPEG with a mask image", {"--cog", "-t", "16", "-c", "jpeg", "-A"}, "uniform.tif"},
        {"lossless WebP", {"-c", "webp:lossless", "-t", "256"}, "noise.tif"},
        {"lossy WebP COG, alpha", {"--cog", "-c", "webp", "-A"}, "noise.tif"},
    };
    for (const example &e : examples) {
        SCOPED_TRACE(e.what);
        std::vector<std::string> args = e.options;
        args.insert(args.end(), {path(e.input), out()});
        const unsigned long long n = needed(args);
        ASSERT_GT(n, 1u);
        within(args, n, {1, 4, cpus()});
        // Where more threads fit, their stacks and heaps come with them.
        within(args, 2 * n, {cpus()});
    }
}

TEST_F(processpeak, underdthefilesbeingwrittenandplannedstaywithinittogether) {
    if (harness::sanitized)
        GTEST_SKIP() << "shadow memory and quarantine inflate peaks";
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; i++) {
        inputs.push_back(path("in" + std::to_string(i) + ".tif"));
        fixture::write(inputs.back(), uniform(4000));
    }
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"--cog", "-t", "16"},
          std::vector<std::string>{"-c", "zip", "-t", "16"}}) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> one = options;
        one.insert(one.end(), {inputs[0], out()});
        const unsigned long long n = needed(one);
        ASSERT_GT(n, 1u);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-d", path("out")});
        args.insert(args.end(), inputs.begin(), inputs.end());
        // One file at a time, each in a thread of its own, then several:
        // what one leaves in the allocator's heaps does not stay under the
        // next.
        within(args, n, {4, cpus()});
        within(args, 3 * n, {cpus()});
    }
}

// Files of large tables under -d: what a file loads to be planned is
// counted from before the library loads it until the file is written.
TEST_F(processpeak, underdwhatfilesloadtobeplannediscounted) {
    if (harness::sanitized)
        GTEST_SKIP() << "shadow memory and quarantine inflate peaks";
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    fixture::image tall;
    tall.width = 16;
    tall.length = 300000;
    tall.rowsperstrip = 1;  // 300,000 strips: tables of megabytes
    tall.fill = 3;
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; i++) {
        inputs.push_back(path("tall" + std::to_string(i) + ".tif"));
        fixture::write(inputs.back(), tall);
    }
    // The figure named once the fields are loaded: the whole run's.
    unsigned long long n = 1;
    for (int step = 0; step < 3; step++) {
        const harness::result r = harness::run({"-M", std::to_string(n), "-q", inputs[0], out()});
        if (r.status == 0)
            break;
        ASSERT_EQ(r.status, 255) << r.err;
        n = harness::neededmib(r.err);
    }
    std::vector<std::string> args{"-d", path("out")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    within(args, n, {4, cpus()});
}

}  // namespace
