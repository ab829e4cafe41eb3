/*
 * Builds small repositories with the git command line and reads them back through the wt_ git
 * commands, comparing JSON, decoded texts and error messages. The fixture makes one commit holding
 * the awkward kinds of tree entry, and its hash is what most reads are addressed by. Failure
 * messages are mostly checked by their beginning, and the logged text is usually compared with the
 * returned one. The last test changes, packs and replaces a repository between calls, so that
 * state kept from an earlier call would show up as a wrong answer.
 */
#include "command/analysis/git_read.h"

#include <gtest/gtest.h>

#include "analysis_test_util.h"

namespace tw::command::analysis {
namespace {

namespace fs = std::filesystem;
using test::commit_at;
using test::git;
using test::LogCapture;
using test::TempDir;

// One repository with a folder, a nested folder, a symbolic link, a Shift_JIS file, a name
// that is not UTF-8 and a submodule entry.
class GitRead : public ::testing::Test {
  protected:
    void SetUp() override {
        test::git_init(repo_.path());
        test::write_file(repo_ / "README", "readme\n");
        test::write_file(repo_ / "src/a.txt", "hello");
        test::write_file(repo_ / "src/sub/b.txt", "b");
        test::write_file(repo_ / "sjis.txt", "\x93\xfa\x96\x7b");
        test::write_file(repo_ / "bad\xff.txt", "x");
        // The target is stored as written, so the link's blob holds the text "src/a.txt", which
        // FileTexts reads back.
        fs::create_symlink("src/a.txt", repo_ / "link");
        git(repo_.path(), "add -A");
        // A submodule is a commit entry in the tree.
        git(repo_.path(),
            "update-index --add --cacheinfo "
            "160000,1111111111111111111111111111111111111111,module");
        // Time and message are fixed because CommitDetail expects them back exactly.
        head_ = commit_at(repo_.path(), 1700000000, "first line\n\nbody");
    }
    std::string path() const { return repo_.str(); }

    TempDir repo_;
    // Hash of the commit made in SetUp. It stays the same when a test adds further commits.
    std::string head_;
};

// Keeps the order of the answer, so the comparisons below also pin that order. In the root tree
// the odd name starts with "b", which is why UNKNOWN stands between README and link.
std::vector<std::pair<std::string, bool>> entries_of(const Json& list) {
    std::vector<std::pair<std::string, bool>> out;
    for (const Json& e : list) out.emplace_back(e["relativePath"], e["isDirectory"]);
    return out;
}

TEST_F(GitRead, HeadInfoOfABranchAndOfADetachedHead) {
    auto head = wt_get_head_info(path() + "/.git");
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(*head, (Json{{"commitHash", head_},
                           {"isBranch", true},
                           {"longName", "refs/heads/main"},
                           {"shortName", "main"}}));
    // Detaching stays on the same commit, so the hash must not change while both names fall back
    // to "HEAD".
    git(repo_.path(), "checkout -q --detach");
    auto detached = wt_get_head_info(path() + "/.git");
    ASSERT_TRUE(detached.ok());
    EXPECT_EQ(*detached, (Json{{"commitHash", head_},
                               {"isBranch", false},
                               {"longName", "HEAD"},
                               {"shortName", "HEAD"}}));
}

TEST(GitReadFailures, HeadInfoWithoutCommitsOrRepository) {
    TempDir dir;
    test::git_init(dir / "empty");
    LogCapture log;
    const std::string empty = dir.str() + "/empty/.git";
    // A fresh repository has a HEAD that names a branch without a commit, so there is no hash to
    // give.
    auto r = wt_get_head_info(empty);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("failed to get commit hash " + empty + ". error[", 0), 0u)
        << r.error().message();
    // Here even opening fails, which adds an inner "failed to open git repository" layer to the
    // same outer message.
    const std::string missing = dir.str() + "/none/.git";
    auto m = wt_get_head_info(missing);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().rfind("failed to get commit hash " + missing +
                                            ". error[failed to open git repository: " + missing +
                                            ". error[",
                                        0),
              0u)
        << m.error().message();
    EXPECT_EQ(log.errors(), (std::vector<std::string>{r.error().message(), m.error().message()}));
}

TEST_F(GitRead, EntriesOfTheRootAndOfAFolder) {
    // An empty path stands for the root tree.
    auto root = wt_read_git_entries(path(), head_, "");
    ASSERT_TRUE(root.ok()) << root.error().message();
    // The submodule is left out; the link is no folder; the odd name reads UNKNOWN.
    EXPECT_EQ(entries_of(*root), (std::vector<std::pair<std::string, bool>>{
                                     {"README", false},
                                     {"UNKNOWN", false},
                                     {"link", false},
                                     {"sjis.txt", false},
                                     {"src", true},
                                 }));
    // A trailing slash makes no difference, and the paths in the answer count from the repository
    // root, not from the folder asked for.
    for (const char* folder : {"src", "src/"}) {
        auto src = wt_read_git_entries(path(), head_, folder);
        ASSERT_TRUE(src.ok()) << folder;
        EXPECT_EQ(entries_of(*src), (std::vector<std::pair<std::string, bool>>{{"src/a.txt", false},
                                                                               {"src/sub", true}}));
    }
    auto nested = wt_read_git_entries(path(), head_, "src/sub");
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(entries_of(*nested),
              (std::vector<std::pair<std::string, bool>>{{"src/sub/b.txt", false}}));
}

TEST_F(GitRead, EntriesFailures) {
    struct Case {
        std::string hash, path, cause_start;
    } cases[] = {
        {head_, "README", "not a directory. commitHash:[" + head_ + "] path:[README]"},
        {head_, "nope/", "can not get git entry: commitHash:[" + head_ + "] path:[nope] error:["},
        {"", "", ""},
        {"zz", "", ""},
        {std::string(40, '0'), "", ""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto r = wt_read_git_entries(path(), c.hash, c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        // The outer part repeats the path as given, the cause uses the trimmed one: for "nope/"
        // the message has dir:[nope/] first and path:[nope] later. Where cause_start is empty,
        // only the outer part is pinned.
        const std::string prefix = "failed to get git entries. dir:[" + c.path + "] commitHash:[" +
                                   c.hash + "]. error[" + c.cause_start;
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
        EXPECT_EQ(log.errors(), std::vector<std::string>{r.error().message()});
    }
}

TEST_F(GitRead, FileTexts) {
    struct Case {
        std::string path, encoding, text;
    } cases[] = {
        {"src/a.txt", "utf8", "hello"},
        {"src/sub/b.txt", "autonkf", "b"},
        {"link", "utf8", "src/a.txt"},  // a link's blob is its target
        {"sjis.txt", "sjis", "日本"},
    };
    // Texts come back as UTF-8 whatever the stored encoding: the four bytes of sjis.txt become the
    // six bytes of 日本.
    for (const Case& c : cases) {
        auto r = wt_read_git_file_as_text(path(), head_, c.path, c.encoding);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, c.text) << c.path;
    }
}

TEST_F(GitRead, FileTextFailures) {
    struct Case {
        std::string hash, path, cause_start;
    } cases[] = {
        {head_, "src", "not a file. commitHash:[" + head_ + "] path:[src]"},
        {head_, "src/none.txt",
         "can not get git entry: commitHash:[" + head_ + "] path:[src/none.txt] error:["},
        {"", "README", ""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto r = wt_read_git_file_as_text(path(), c.hash, c.path, "utf8");
        ASSERT_FALSE(r.ok()) << c.path;
        const std::string prefix = "failed to read git file. path:[" + c.path + "] commitHash:[" +
                                   c.hash + "]. charEncoding:[utf8] error[" + c.cause_start;
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
        EXPECT_EQ(log.errors().size(), 1u);
    }
}

TEST_F(GitRead, CommitDetail) {
    LogCapture log;
    auto r = wt_get_commit_detail(path(), head_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The message ends in a newline that the text in SetUp lacks, because git completes the last
    // line when it commits.
    EXPECT_EQ(*r, (Json{{"id", head_},
                        {"timeSec", 1700000000},
                        {"message", "first line\n\nbody\n"},
                        {"author", "Tester <tester@example.com>"}}));
    // Stops the test before the index below if nothing was logged.
    ASSERT_EQ(log.at(log::Level::Info).size(), 1u);
    // The log shows the message quoted and escaped, so a line break appears as a backslash and an
    // "n", while the JSON above holds the real character.
    EXPECT_EQ(log.at(log::Level::Info)[0].message,
              "wt_get_commit_detail_: CommitDetail { id: \"" + head_ +
                  "\", time_sec: 1700000000, message: \"first line\\n\\nbody\\n\", author: "
                  "\"Tester <tester@example.com>\" }");

    // Past 2038 the time is cut to 32 bits.
    const std::string late = commit_at(repo_.path(), 2200000000, "late");
    auto l = wt_get_commit_detail(path(), late);
    ASSERT_TRUE(l.ok());
    // 2200000000 is above the 32-bit maximum of 2147483647, so it wraps by 2^32 to -2094967296.
    EXPECT_EQ((*l)["timeSec"], int32_t(2200000000 - 4294967296));

    auto empty = wt_get_commit_detail(path(), "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message().rfind(
                  "failed to get commit detail. path:" + path() + " commit: error[", 0),
              0u);
}

TEST_F(GitRead, ANonUtf8MessageReadsEmptyAndAnAuthorLossy) {
    // The shell's printf turns the octal escapes into single Latin-1 bytes, E9 for é and F6 for ö,
    // neither valid UTF-8 where it stands. One such byte empties the whole message, whereas in the
    // author only the byte itself is replaced, by U+FFFD.
    git(repo_.path(),
        "-c i18n.commitEncoding=latin1 commit -q --allow-empty -m \"$(printf 'caf\\351')\"",
        "GIT_AUTHOR_NAME=\"$(printf 'J\\366rg')\"");
    auto r = wt_get_commit_detail(path(), git(repo_.path(), "rev-parse HEAD"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["message"], "");
    EXPECT_EQ((*r)["author"], "J\xEF\xBF\xBDrg <tester@example.com>");
}

}  // namespace
}  // namespace tw::command::analysis

namespace tw::command::analysis {
namespace {

// Repositories are reused between calls; every read must still see the folder as it is now.
TEST(GitReadReuse, ReadsFollowChangesOfTheRepository) {
    TempDir dir;
    const auto repo = dir.path() / "repo";
    const std::string path = repo.string();
    // Adding the length gives the commits different times: "one" ends in 03, "two!" in 04 and
    // "three" in 05.
    auto commit_text = [&](const std::string& text) {
        test::write_file(repo / "a.txt", text);
        git(repo, "add -A");
        return commit_at(repo, 1700000000 + int64_t(text.size()), text);
    };
    auto head = [&] { return (*wt_get_head_info(path + "/.git"))["commitHash"]; };
    // A failure is returned as text in angle brackets, so a failed comparison prints the cause and
    // the last check can look for it.
    auto text_at = [&](const std::string& hash) {
        auto r = wt_read_git_file_as_text(path, hash, "a.txt", "utf8");
        return r.ok() ? r->get<std::string>() : "<" + r.error().message() + ">";
    };

    test::git_init(repo);
    const std::string one = commit_text("one");
    EXPECT_EQ(head(), one);
    EXPECT_EQ(text_at(one), "one");

    const std::string two = commit_text("two!");
    EXPECT_EQ(head(), two);
    EXPECT_EQ(text_at(two), "two!");

    // Both commits must stay readable after their loose files are gone, so a repository opened
    // before the gc has to find the new pack.
    git(repo, "gc -q --prune=now");  // loose objects move into a pack
    EXPECT_EQ(text_at(two), "two!");
    EXPECT_EQ(text_at(one), "one");

    // The same path, a new repository.
    std::filesystem::remove_all(repo);
    // From here the path leads to a repository that knows only "three".
    test::git_init(repo);
    const std::string three = commit_text("three");
    EXPECT_EQ(head(), three);
    EXPECT_EQ(text_at(three), "three");
    // The first commit went away with the old folder. Reading it must fail, and a text of "one"
    // would mean that old objects were still being served.
    EXPECT_EQ(text_at(one).rfind("<failed to read git file.", 0), 0u);
}

}  // namespace
}  // namespace tw::command::analysis
