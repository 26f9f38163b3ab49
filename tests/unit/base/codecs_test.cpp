// The codec table against what is written apart from it: --help, the
// manual page, the bash completion and the fuzz option sets each name
// every codec, with the ranges and limits its row holds; and the parser
// reads each row's keyword and suffix into the row's code.
#include <gtest/gtest.h>

#include <tiff.h>

#include <regex>
#include <set>
#include <string>

#include "cmdline.h"
#include "codecs.h"
#include "harness.h"
#include "optionsets.h"

namespace {

using quorbel::codec;
using quorbel::codecsuffix;

// The help's lines for `c`: those of its "-c keyword" forms, with the
// lines that go on from them.
std::string helpof(const codec &c) {
    const std::string mine = std::string("  -c ") + c.keyword;
    std::string text;
    bool in = false;
    for (const char *const *line = quorbel::helptext; *line; ++line) {
        const std::string l = *line;
        if (l.rfind("  -", 0) == 0)
            in = l.rfind(mine, 0) == 0 && (l.size() == mine.size() || l[mine.size()] == ' ' ||
                                           l[mine.size()] == ':' || l[mine.size()] == '[');
        else if (l.rfind("   ", 0) != 0)
            in = false;
        if (in)
            text += l + "\n";
    }
    return text;
}

std::string range(const codec &c) {
    return std::to_string(c.minquality) + " to " + std::to_string(c.maxquality);
}

TEST(codecs, helpnameseveryrowwithitsrangeandside) {
    ASSERT_GT(quorbel::codeccount, 0u);
    for (size_t i = 0; i < quorbel::codeccount; i++) {
        const codec &c = quorbel::codecs[i];
        SCOPED_TRACE(c.keyword);
        const std::string help = helpof(c);
        ASSERT_NE(help, "");
        const std::string predictor = std::string("-c ") + c.keyword + "[:N]";
        EXPECT_EQ(help.find(predictor) != std::string::npos, c.predictor) << help;
        if (c.maxquality != 0) {
            EXPECT_NE(help.find("(" + range(c) + ")"), std::string::npos) << help;
        }
        if (c.blockside != 0 && c.contiguous) {
            EXPECT_NE(help.find(std::to_string(c.blockside) + "\n"), std::string::npos) << help;
        }
    }
}

// The manual page's entry of each codec, its range, its side and the
// status of a block past it.
TEST(codecs, manualpagenameseveryrowwithitsrangeandside) {
    const std::string man = harness::readfile(QUORBEL_TESTS_DIR "/../man/quorbel.1");
    ASSERT_FALSE(man.empty());
    for (size_t i = 0; i < quorbel::codeccount; i++) {
        const codec &c = quorbel::codecs[i];
        SCOPED_TRACE(c.keyword);
        const std::string entry = std::string("\"\\-c ") + c.keyword + "\"";
        const size_t at = man.find(entry);
        ASSERT_NE(at, std::string::npos);
        const std::string text = man.substr(at, man.find("\n.TP", man.find("\n.TP", at) + 1) - at);
        if (c.maxquality != 0) {
            EXPECT_NE(text.find(range(c)), std::string::npos) << text;
        }
        if (c.blockside != 0) {
            EXPECT_NE(text.find("at most " + std::to_string(c.blockside) + " pixels a side"),
                      std::string::npos)
                << text;
        }
    }
}

// The words the completion offers after -c.
std::set<std::string> completionwords() {
    const std::string file = harness::readfile(QUORBEL_TESTS_DIR "/../completion/quorbel");
    const std::regex list(R"(printf '%s\\n' (none [^;]*?)\n\s*fi)");
    std::smatch m;
    if (!std::regex_search(file, m, list))
        return {};
    std::set<std::string> words;
    const std::regex word(R"([a-z0-9:]+)");
    const std::string text = m[1];
    for (auto w = std::sregex_iterator(text.begin(), text.end(), word); w != std::sregex_iterator();
         ++w)
        words.insert(w->str());
    return words;
}

TEST(codecs, completionofferseverykeywordandnothingelse) {
    const std::set<std::string> words = completionwords();
    ASSERT_FALSE(words.empty());
    std::set<std::string> want;
    for (size_t i = 0; i < quorbel::codeccount; i++) {
        const codec &c = quorbel::codecs[i];
        want.insert(c.keyword);
        if (c.predictor)
            want.insert(std::string(c.keyword) + ":2");
    }
    want.insert("jpeg:r");
    want.insert("webp:lossless");
    EXPECT_EQ(words, want);
}

TEST(codecs, fuzzingtrieseverycodec) {
    std::set<uint16_t> tried;
    for (const auto &set : fuzzing::optionsets())
        for (size_t i = 0; i + 1 < set.size(); i++)
            if (set[i] == "-c")
                if (const codec *c = quorbel::codecnamed(set[i + 1].c_str()))
                    tried.insert(c->code);
    for (size_t i = 0; i < quorbel::codeccount; i++)
        EXPECT_EQ(tried.count(quorbel::codecs[i].code), 1u) << quorbel::codecs[i].keyword;
}

// Each keyword gives its row's code; a predictor only where the row takes
// one; a quality at the ends of its range and, for WebP, not past them.
TEST(codecs, parserreadseachrow) {
    for (size_t i = 0; i < quorbel::codeccount; i++) {
        const codec &c = quorbel::codecs[i];
        SCOPED_TRACE(c.keyword);
        quorbel::settings s;
        ASSERT_TRUE(quorbel::parsecompression(c.keyword, s));
        EXPECT_EQ(s.compression, c.code);
        EXPECT_EQ(quorbel::codecof(c.code).code, c.code);
        const std::string two = std::string(c.keyword) + ":2";
        quorbel::settings p;
        const bool read = quorbel::parsecompression(two.c_str(), p);
        EXPECT_EQ(read, c.suffix != codecsuffix::none);
        EXPECT_EQ(p.predictor, c.suffix == codecsuffix::predictor ? 2 : 0);
        if (c.maxquality == 0)
            continue;
        for (int q : {c.minquality, c.maxquality}) {
            quorbel::settings k;
            const std::string v = std::string(c.keyword) + ":" + std::to_string(q);
            ASSERT_TRUE(quorbel::parsecompression(v.c_str(), k)) << v;
            EXPECT_EQ(k.quality, q);
        }
        if (c.suffix != codecsuffix::webp)
            continue;
        for (int q : {c.minquality - 1, c.maxquality + 1}) {
            quorbel::settings k;
            const std::string v = std::string(c.keyword) + ":" + std::to_string(q);
            EXPECT_FALSE(quorbel::parsecompression(v.c_str(), k)) << v;
        }
    }
}

// A code -c does not name, kept from the input: no predictor, any block
// size, tried before the run.
TEST(codecs, anothercodehasthefactsofanycodec) {
    const codec &other = quorbel::codecof(COMPRESSION_LERC);
    EXPECT_FALSE(other.predictor);
    EXPECT_EQ(other.blockside, 0u);
    EXPECT_TRUE(other.trial);
    EXPECT_TRUE(other.alphasample);
    EXPECT_EQ(other.growth, quorbel::codecgrowth::framed);
}

}  // namespace
