/*
 * Checks which file names are selected for a comma-separated list of languages. get_target_regex
 * turns the list into patterns, is_target_file asks them about a name, and make_exclude_regex
 * gives a separate pattern for ".git". One test holds the patterns' own matching against
 * std::regex built from the same texts, so the two must agree when either changes.
 */
#include "project_analysis_handler/target_files.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tw::project_analysis_handler {
namespace {

std::vector<std::string> texts(const TargetPatterns& p) {
    std::vector<std::string> out;
    for (const auto& x : p) out.push_back(x.text());
    return out;
}

const std::string kGitignore = R"(^\.gitignore$)";
// C and CC stand beside c and cc because matching heeds case; CPP is not listed, so X.CPP is not
// selected.
const std::string kCf = R"(^.*\.(c|h|C|CC|cc|cpp|cxx|hpp|cu|cuh|m)$)";
const std::string kJs = R"(^.*\.(js|jsx|ts|tsx|vue)$)";

// The .gitignore pattern comes first even for an empty list. In " cf,JS,CF,js ,cobol,," no item
// equals a code, the empty ones at the end included, so only that pattern is left. A repeated code
// repeats its pattern.
TEST(TargetFiles, PatternsFollowTheLanguageCodesInOrder) {
    struct Case {
        std::string languages;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", {kGitignore}},
        {"cf,js", {kGitignore, kCf, kJs}},
        {"js,cf", {kGitignore, kJs, kCf}},
        {"cf,cf", {kGitignore, kCf, kCf}},
        // items are neither trimmed nor case-folded; unknown ones add nothing
        {" cf,JS,CF,js ,cobol,,", {kGitignore}},
        {"rust,python", {kGitignore, R"(^.*\.(rs)$)", R"(^.*\.(py)$)"}},
    };
    for (const auto& c : cases) {
        auto p = get_target_regex(c.languages);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(texts(*p), c.expected) << "languages [" << c.languages << "]";
    }
}

// One matching pattern is enough: main.c is selected by the cf pattern though the .gitignore one,
// also in the list, does not match it. The name ".c" passes because the part before the dot may be
// empty.
TEST(TargetFiles, NamesAreMatchedWholeAndCaseSensitively) {
    struct Case {
        std::string languages;
        std::string name;
        bool selected;
    };
    const std::vector<Case> cases = {
        {"cf", "main.c", true},
        {"cf", "x.C", true},
        {"cf", "x.CC", true},
        {"cf", "kernel.cu", true},
        {"cf", "view.m", true},
        {"cf", ".c", true},
        {"cf", "X.CPP", false},
        {"cf", "a.hh", false},
        {"cf", "a.hxx", false},
        {"cf", "a.c~", false},
        {"cf", "Makefile", false},
        {"cf", "a.c.orig", false},
        {"fpga", "top.sv", true},
        {"fpga", "a.v", true},
        {"fpga", "a.svh", false},
        {"js", "a.vue", true},
        {"js", "b.tsx", true},
        {"js", "c.mjs", false},
        {"", ".gitignore", true},
        {"", "a.gitignore", false},
        {"", ".gitignore.bak", false},
        {"", "main.c", false},
        {"php", "index.php", true},
        {"csharp", "P.cs", true},
        // "." does not cross a line break, as in the regex engine
        {"cf", "a\nb.c", false},
        {"cf", "a\rb.c", false},
    };
    for (const auto& c : cases) {
        auto p = get_target_regex(c.languages);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(file_util::is_target_file(*p, c.name), c.selected)
            << c.languages << " " << c.name;
    }
}

TEST(TargetFiles, FastMatchingAgreesWithTheRegexEngine) {
    auto patterns = get_target_regex("cf,js,php,rb,java,csharp,vbdotnet,fpga,python,rust");
    ASSERT_TRUE(patterns.ok());
    auto exclude = make_exclude_regex();
    ASSERT_TRUE(exclude.ok());
    // Added to the list so that the loop below checks the exclude pattern in the same way.
    patterns->push_back(*exclude);
    // Names near the edges of the patterns: "xpy" lacks the literal dot, "a.c.c" has two, and
    // "a.c\n" shows how the end anchor treats a last line feed.
    const std::vector<std::string> names = {
        "a.c",  "a.cc", "a.cpp", ".gitignore", ".git",  "git",   ".GIT",  ".github", "digit.c",
        "a.",   ".",    "",      "c",          "a.c.c", "a..c",  "ä.rs",  "a.RS",    "x.vhdl",
        "x.vh", "x.py", "xpy",   "a\nb.c",     "a\r.c", "a.c\n", "a.tsx", "a.ts.x",  "a b.java"};
    for (const auto& pattern : *patterns) {
        std::regex re(pattern.text());
        for (const auto& name : names)
            EXPECT_EQ(pattern.matches(name), std::regex_search(name, re))
                << pattern.text() << " on [" << name << "]";
    }
}

TEST(TargetFiles, ExcludePatternMatchesDotGitOnly) {
    auto exclude = make_exclude_regex();
    ASSERT_TRUE(exclude.ok());
    EXPECT_TRUE(exclude->matches(".git"));
    for (const char* name : {".gitignore", ".github", ".GIT", "git", "a.git", ".git~"})
        EXPECT_FALSE(exclude->matches(name)) << name;
}

// The parenthesis is never closed, so compiling fails. The failure comes back as an error result,
// not an exception, and its message ends with the pattern.
TEST(TargetFiles, BadPatternFailsWithItsText) {
    auto p = file_util::NamePattern::compile("^(unclosed$");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "failed to create regex. ^(unclosed$");
    EXPECT_EQ(p.error().chain().size(), 2u);
}

}  // namespace
}  // namespace tw::project_analysis_handler
