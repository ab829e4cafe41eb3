/*
 * Checks repository detection, commit signatures and the first set-up of a repository. The tests
 * build folders in temporary directories and use the git command line as an independent witness,
 * reading back the log, config and status that git_util left behind. Time comes from a fixed clock
 * where dates or clock failures matter, so commit times can be compared exactly.
 */
#include "util/git_util.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tw {
namespace {

TEST(OpenBare, OnlyARepositoryFolderNamedGitInsideThePathOpens) {
    test::TempDir dir;
    auto repo = dir / "repo";
    test::write_file(repo / "a.txt", "x");
    ASSERT_EQ(test::run_shell("git init -q '" + repo.string() + "'").exit_code, 0);
    test::write_file(dir / "plain" / "a.txt", "x");
    test::write_file(dir / "linked" / ".git", "gitdir: " + (repo / ".git").string() + "\n");

    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {repo.string(), true},
        {repo.string() + "/", true},       // no doubled separator
        {(repo / "sub").string(), false},  // no search upwards
        {(dir / "plain").string(), false},
        {(dir / "linked").string(), false},  // a .git file is not followed
        {(dir / "missing").string(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(git_util::open_bare(c.path), c.opens) << c.path;
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

namespace fs = std::filesystem;

TimePoint at_seconds(int64_t s, int64_t extra_ms = 0) {
    return TimePoint(std::chrono::seconds(s) + std::chrono::milliseconds(extra_ms));
}

// Standard error is merged in, so a failing git command shows its message in the comparison. The
// arguments reach the shell as they are: callers must quote characters such as the | in a log
// format.
std::string git_out(const fs::path& dir, const std::string& args) {
    return test::run_shell("git -C '" + dir.string() + "' " + args + " 2>&1").output;
}

TEST(GitSignature, TwinscopeAtTheClocksWholeSecondsInUtc) {
    // At .999 of a second, rounding would give 1'700'000'001; the expected time shows that the
    // fraction is cut off.
    FixedClock clock(at_seconds(1'700'000'000, 999));
    auto a = git_util::get_git_signature(clock);
    clock.advance(std::chrono::milliseconds(-900));  // same second
    auto b = git_util::get_git_signature(clock);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_STREQ((*a)->name, "Twinscope");
    EXPECT_STREQ((*a)->email, git_util::kSignatureEmail);
    EXPECT_EQ((*a)->when.time, 1'700'000'000);
    EXPECT_EQ((*a)->when.offset, 0);
    EXPECT_EQ((*a)->when.sign, '+');
    EXPECT_EQ((*b)->when.time, (*a)->when.time);

    FixedClock before_epoch(at_seconds(-5));
    auto e = git_util::get_git_signature(before_epoch);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "failed to duration_since.");
}

TEST(GitInitIfNeeded, MakesTheFolderAndOneEmptyInitialCommit) {
    test::TempDir tmp;
    test::write_file(tmp / "with-files" / "a.c", "int a;");
    FixedClock clock(at_seconds(1'700'000'123));
    for (const fs::path& dir : {tmp / "missing" / "parent" / "snap", tmp / "with-files"}) {
        ASSERT_TRUE(git_util::git_init_if_needed(dir.string(), clock).ok()) << dir;
        // An empty %P means a commit without parents. The same %T is expected for both folders
        // although one already holds a.c, so existing files stay out of the commit.
        EXPECT_EQ(git_out(dir, "log --format='%s|%P|%T|%an|%cn|%ad|%cd' --date=raw"),
                  "Initial commit||4b825dc642cb6eb9a060e54bf8d69288fbee4904|Twinscope|Twinscope|"
                  "1700000123 +0000|1700000123 +0000\n");
        // With --local only the repository's own config is read, so a user-wide setting cannot
        // satisfy this check.
        EXPECT_EQ(git_out(dir, "config --local core.longpaths"), "true\n");
    }
    EXPECT_EQ(git_out(tmp / "with-files", "status --porcelain"), "?? a.c\n");

    // A second call finds the repository and changes nothing.
    const std::string head = git_out(tmp / "with-files", "rev-parse HEAD");
    // The same empty commit made again in the same second would get the same id. Moving the clock
    // makes a recreated commit show up as a changed HEAD.
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(git_util::git_init_if_needed((tmp / "with-files").string(), clock).ok());
    EXPECT_EQ(git_out(tmp / "with-files", "rev-parse HEAD"), head);
}

TEST(GitInitIfNeeded, LeavesAnyExistingGitEntryAloneButMendsAnUnbornHead) {
    test::TempDir tmp;
    test::write_file(tmp / "file" / ".git", "not a repository");
    fs::create_directories(tmp / "empty" / ".git");
    for (const char* name : {"file", "empty"}) {
        ASSERT_TRUE(git_util::git_init_if_needed((tmp / name).string()).ok()) << name;
        // For "file" the parent .git is a regular file, and fs::exists reports false for a path
        // below it instead of throwing.
        EXPECT_FALSE(fs::exists(tmp / name / ".git" / "HEAD")) << name;
    }
    EXPECT_EQ(test::read_file(tmp / "file" / ".git"), "not a repository");

    // A set-up cut short (the clock stood before 1970) leaves an unborn HEAD behind.
    FixedClock broken(at_seconds(-1));
    auto failed = git_util::git_init_if_needed((tmp / "cut").string(), broken);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{"failed to get_git_signature", "failed to duration_since.",
                                        "second time provided was later than self"}));
    EXPECT_EQ(git_out(tmp / "cut", "config --local core.longpaths"), "true\n");
    ASSERT_TRUE(git_util::git_init_if_needed((tmp / "cut").string()).ok());
    EXPECT_EQ(git_out(tmp / "cut", "log --format=%s"), "Initial commit\n");
}

}  // namespace
}  // namespace tw
