// The command-line definition: what parses, what is refused, and the shape of the matches.
#include "util/cli_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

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
        EXPECT_FALSE(cli_analysis_requested(argv));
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
    EXPECT_TRUE(cli_analysis_requested(args(kValid)));

    auto with = kValid;
    with.insert(with.end(), {"--disable-one-side-mod", "1"});
    auto m2 = get_cli_matches(args(with));
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(m2->subcommand->args["disable-one-side-mod"], "1");
}

TEST(CliMatches, OptionsMayComeInAnyOrder) {
    auto m =
        get_cli_matches(args({"cli-analysis", "--language", "rust", "java", "--cli-output-dir-path",
                              "o", "--copy-to-local-git", "0", "--target-path", "t"}));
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
        {"language twice", append({"--language", "java"})},
        {"language twice, the second empty", append({"--language="})},
        {"short form", append({"-t", "x"})},
    };
    for (const Case& c : cases) {
        auto m = get_cli_matches(args(c.argv));
        ASSERT_FALSE(m.ok()) << c.what;
        EXPECT_EQ(m.error().message(), "error") << c.what;
        EXPECT_TRUE(cli_mode_requested(args(c.argv))) << c.what;
        // It ends with the usage block, not as a run.
        EXPECT_FALSE(cli_analysis_requested(args(c.argv))) << c.what;
    }
}

TEST(CliUsage, IsTheFixedBlock) {
    EXPECT_EQ(cli_usage(),
              "\n\n--------------------\nusage: Twinscope cli-analysis --target-path [target path "
              "to analyze] --copy-to-local-git [0 or 1] --language [language( language language) "
              "ex. --language cf csharp] --cli-output-dir-path [dir path to put output]\n");
}

// The options as the parser hands them over, with the output folder inside `out`.
Json options(const std::filesystem::path& out) {
    return {{"target-path", "/src/x"},
            {"copy-to-local-git", "1"},
            {"language", {"cf", "csharp", "cf"}},
            {"cli-output-dir-path", out.string()}};
}

TEST(CliAnalysisArgs, TakeTheValuesAsGivenAndMakeTheOutputFolderWithItsParents) {
    test::TempDir dir;
    const auto out = dir / "a" / "b";
    auto args = read_cli_analysis_args(options(out));
    ASSERT_TRUE(args.ok()) << args.error().message();
    EXPECT_EQ(args->target_path, "/src/x");
    EXPECT_TRUE(args->copy_to_local_git);
    EXPECT_EQ(args->languages, (std::vector<std::string>{"cf", "csharp", "cf"}));
    EXPECT_EQ(args->cli_output_dir_path, (out / "twinscope-cli-output").string());
    EXPECT_TRUE(std::filesystem::is_directory(out / "twinscope-cli-output"));
    EXPECT_FALSE(args->disable_one_side_mod);

    // An existing folder is kept with what it holds.
    test::write_file(out / "twinscope-cli-output" / "old.json", "{}");
    struct Case {
        Json copy, disable;
        bool want_copy, want_disable;
    };
    for (const Case& c : {Case{"0", nullptr, false, false}, Case{"yes", "0", false, false},
                          Case{"1", "1", true, true}, Case{"1", 1, true, false}}) {
        Json o = options(out);
        o["copy-to-local-git"] = c.copy;
        if (!c.disable.is_null()) o["disable-one-side-mod"] = c.disable;
        auto a = read_cli_analysis_args(o);
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a->copy_to_local_git, c.want_copy) << c.copy;
        EXPECT_EQ(a->disable_one_side_mod, c.want_disable) << c.disable;
    }
    EXPECT_TRUE(std::filesystem::exists(out / "twinscope-cli-output" / "old.json"));
}

TEST(CliAnalysisArgs, EachFailureNamesItsOptionOrTheFolder) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    test::write_file(dir / "taken" / "twinscope-cli-output", "x");
    auto without = [&](const char* key) {
        Json o = options(dir.path());
        o.erase(key);
        return o;
    };
    auto with = [&](const char* key, Json v) {
        Json o = options(dir.path());
        o[key] = std::move(v);
        return o;
    };
    struct Case {
        Json options;
        std::string want;
    };
    const Case cases[] = {
        {Json::object(), "ERROR: target-path not found"},
        {with("target-path", 3), "ERROR: set target-path as string value"},
        {without("copy-to-local-git"), "ERROR: copy-to-local-git not found"},
        {with("copy-to-local-git", true), "ERROR: set copy-to-local-git as string value"},
        {without("language"), "ERROR: language not found"},
        {with("language", "cf"), "ERROR: set language as string value"},
        {without("cli-output-dir-path"), "ERROR: cli-output-dir-path not found"},
        {with("cli-output-dir-path", Json::array()),
         "ERROR: set cli-output-dir-path as string value"},
        {with("language", {1, nullptr}), "no valid languages found."},
        {with("cli-output-dir-path", (dir / "file").string()),
         "failed to create output dir. [" + (dir / "file" / "twinscope-cli-output").string() +
             "]. Not a directory (os error 20)"},
        {with("cli-output-dir-path", (dir / "taken").string()),
         "failed to create output dir. [" + (dir / "taken" / "twinscope-cli-output").string() +
             "]. File exists (os error 17)"},
    };
    for (const Case& c : cases) {
        auto a = read_cli_analysis_args(c.options);
        ASSERT_FALSE(a.ok()) << c.want;
        EXPECT_EQ(a.error().message(), c.want);
    }
}

}  // namespace
}  // namespace tw::cli_util
