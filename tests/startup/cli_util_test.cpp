// The command-line definition: what parses, what is refused, and the shape of the matches.
#include "util/cli_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::cli_util {
namespace {

std::vector<std::string> args(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "twinscope");
    return rest;
}

const std::vector<std::string> kValid = {
    "cli-analysis", "--target-path", "/src/x", "--copy-to-local-git",   "1",   "--language",
    "cf",           "csharp",        "cf",     "--cli-output-dir-path", "/out"};

TEST(CliMatches, DesktopStartsHaveNoSubcommand) {
    for (auto argv : {args({}), args({"--autostart"})}) {
        auto m = get_cli_matches(argv);
        ASSERT_TRUE(m.ok()) << argv.size();
        EXPECT_FALSE(m->subcommand);
        EXPECT_EQ(m->autostart, argv.size() == 2);
        EXPECT_FALSE(cli_mode_requested(argv));
    }
}

TEST(CliMatches, SubcommandOptionsArriveAsTextsAndLanguageAsOrderedList) {
    auto m = get_cli_matches(args(kValid));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->subcommand);
    EXPECT_EQ(m->subcommand->name, "cli-analysis");
    Json want = {{"target-path", "/src/x"},
                 {"copy-to-local-git", "1"},
                 {"language", {"cf", "csharp", "cf"}},
                 {"cli-output-dir-path", "/out"}};
    EXPECT_EQ(m->subcommand->args, want);
    EXPECT_TRUE(cli_mode_requested(args(kValid)));

    auto with = kValid;
    with.insert(with.end(), {"--disable-one-side-mod", "1"});
    auto m2 = get_cli_matches(args(with));
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(m2->subcommand->args["disable-one-side-mod"], "1");
}

TEST(CliMatches, OptionsMayComeInAnyOrderAndLanguageMayRepeat) {
    auto m = get_cli_matches(
        args({"cli-analysis", "--language", "rust", "--cli-output-dir-path", "o", "--language",
              "java", "--copy-to-local-git", "0", "--target-path", "t"}));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->subcommand->args["language"], Json({"rust", "java"}));
    EXPECT_EQ(m->subcommand->args["copy-to-local-git"], "0");
}

TEST(CliMatches, RefusalsFailWithError) {
    auto drop = [](std::string option) {
        std::vector<std::string> v;
        for (size_t i = 0; i < kValid.size(); ++i) {
            if (kValid[i] == option) {
                ++i;
                while (i + 1 < kValid.size() && kValid[i + 1].rfind("--", 0) != 0) ++i;
                continue;
            }
            v.push_back(kValid[i]);
        }
        return v;
    };
    auto replace = [](std::string option, std::string value) {
        auto v = kValid;
        for (size_t i = 0; i + 1 < v.size(); ++i)
            if (v[i] == option) v[i + 1] = value;
        return v;
    };
    auto append = [](std::vector<std::string> extra) {
        auto v = kValid;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    struct Case {
        const char* what;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"unknown top-level option", {"--frobnicate"}},
        {"top-level value", {"stray"}},
        {"unknown subcommand", {"analyse"}},
        {"help is not part of the definition", {"--help"}},
        {"autostart takes no value", {"--autostart=yes"}},
        {"missing target-path", drop("--target-path")},
        {"missing copy-to-local-git", drop("--copy-to-local-git")},
        {"missing language", drop("--language")},
        {"missing cli-output-dir-path", drop("--cli-output-dir-path")},
        {"copy-to-local-git outside 0/1", replace("--copy-to-local-git", "yes")},
        {"language outside the list", replace("--language", "cobol")},
        {"disable-one-side-mod outside 0/1", append({"--disable-one-side-mod", "2"})},
        {"option without value", append({"--disable-one-side-mod"})},
        {"unknown subcommand option", append({"--verbose", "1"})},
        {"single-value option twice", append({"--target-path", "/other"})},
        {"short form", append({"-t", "x"})},
    };
    for (const Case& c : cases) {
        auto m = get_cli_matches(args(c.argv));
        ASSERT_FALSE(m.ok()) << c.what;
        EXPECT_EQ(m.error().message(), "error") << c.what;
        EXPECT_TRUE(cli_mode_requested(args(c.argv))) << c.what;
    }
}

TEST(CliUsage, IsTheFixedBlock) {
    EXPECT_EQ(cli_usage(),
              "\n\n--------------------\nusage: Twinscope cli-analysis --target-path [target path "
              "to analyze] --copy-to-local-git [0 or 1] --language [language( language language) "
              "ex. --language cf csharp] --cli-output-dir-path [dir path to put output]\n");
}

}  // namespace
}  // namespace tw::cli_util
