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
