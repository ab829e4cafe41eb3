/*
 * Runs the wt_ file commands on real files in a temporary folder and pins both the value they
 * return and the exact wording of their errors. Fixtures are laid down with std::filesystem and
 * the test helpers, while the commands get plain string paths joined with "/". Where a LogCapture
 * is alive, the test also compares what was logged with the returned message, since some commands
 * log the same text, one logs a longer one and one logs nothing. Link handling is a recurring
 * concern: listing and removal act on the link itself, the existence and folder checks on its
 * target.
 */
#include "command/analysis/files.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "analysis_test_util.h"

namespace tw::command::analysis {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// The number is the errno value, ENOENT here and ENOTDIR below. Both texts are embedded in longer
// expected messages, so the wording must match to the character.
const std::string kNoEntry = "No such file or directory (os error 2)";
const std::string kNotDir = "Not a directory (os error 20)";

TEST(FileCommands, ReadFileAsText) {
    TempDir dir;
    test::write_file(dir / "x.json", "{\"a\":1}");
    test::write_file(dir / "empty", "");
    // These are the Shift_JIS bytes of 日本, 93 FA and 96 7B. They are not valid UTF-8, so the read
    // below can only match if the encoding argument is used.
    test::write_file(dir / "sjis.txt", "\x93\xfa\x96\x7b");
    test::write_file(dir / "back\\slash", "kept");  // a backslash is part of the name here
    EXPECT_EQ(*wt_read_file_as_text(dir.str() + "/x.json", "utf-8", false), "{\"a\":1}");
    EXPECT_EQ(*wt_read_file_as_text(dir.str() + "/empty", "utf-8", false), "");
    EXPECT_EQ(*wt_read_file_as_text(dir.str() + "/sjis.txt", "sjis", false), "日本");
    EXPECT_EQ(*wt_read_file_as_text(dir.str() + "/back\\slash", "utf8", false), "kept");
}

TEST(FileCommands, ReadFileFailureFailsOrGivesEmptyText) {
    TempDir dir;
    const std::string missing = dir.str() + "/in/missing.json";
    // Two layers, each naming the path: the read wraps the failed open, which wraps the system
    // error.
    const std::string message = "failed to read " + missing + ". error[failed to open " + missing +
                                " error[" + kNoEntry + "]]";
    {
        LogCapture log;
        auto r = wt_read_file_as_text(missing, "utf-8", false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), message);
        EXPECT_EQ(log.errors(), std::vector<std::string>{message});
    }
    {
        // With the last argument true the failure turns into an empty text, yet the error is still
        // logged first and the note second. The separate scope keeps the message of the block
        // above out of this capture.
        LogCapture log;
        auto r = wt_read_file_as_text(missing, "utf-8", true);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, "");
        EXPECT_EQ(log.errors(),
                  (std::vector<std::string>{
                      message, "===== NOTE!!! return empty string as source of file [" + missing +
                                   "]. ====="}));
    }
    // A folder opens but does not read.
    auto r = wt_read_file_as_text(dir.str(), "utf-8", false);
    ASSERT_FALSE(r.ok());
    // Only one layer here, because the open succeeded and the read itself failed.
    EXPECT_EQ(r.error().message(),
              "failed to read " + dir.str() + ". error[Is a directory (os error 21)]");
}

TEST(FileCommands, ListsEntriesWithoutFollowingLinks) {
    TempDir dir;
    test::write_file(dir / "a.txt", "a");
    fs::create_directory(dir / "sub");
    // Following links would report this one as a folder, and the dangling one below has no target
    // to look at. Both must be listed with is_directory false.
    fs::create_directory_symlink(dir / "sub", dir / "link-to-sub");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    LogCapture log;
    auto r = wt_read_directory_entries(dir.str());
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::pair<std::string, bool>> got;
    for (const Json& e : *r) got.emplace_back(e["fullpath"], e["is_directory"]);
    // A directory is read in no guaranteed order, so the entries are sorted before comparing.
    std::sort(got.begin(), got.end());
    const std::string d = dir.str();
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{d + "/a.txt", false},
                                                              {d + "/dangling", false},
                                                              {d + "/link-to-sub", false},
                                                              {d + "/sub", true}}));
    EXPECT_EQ(log.at(log::Level::Info).at(0).message, "reading children in dir: " + d);
    EXPECT_EQ(log.at(log::Level::Info).at(0).target, "twinscope::util::file_util");
    // One trace record for each of the four entries.
    EXPECT_EQ(log.at(log::Level::Trace).size(), 4u);
    // A trailing "/" joins without doubling it.
    auto again = wt_read_directory_entries(d + "/sub/");
    ASSERT_TRUE(again.ok());
    // An empty folder answers an empty array, not null or an error.
    EXPECT_EQ(*again, Json::array());
}

TEST(FileCommands, ListingFailuresAnswerTheCause) {
    TempDir dir;
    test::write_file(dir / "file", "x");
    // The byte ff can't occur in UTF-8. This one name fails the whole listing instead of being
    // skipped, and the message shows the byte as U+FFFD, which is EF BF BD in UTF-8.
    test::write_file(dir / "odd" / "bad\xff.txt", "x");
    struct Case {
        std::string path, cause;
    } cases[] = {
        {dir.str() + "/missing", kNoEntry},
        {dir.str() + "/file", kNotDir},
        {dir.str() + "/odd", "path " + dir.str() + "/odd/bad\xEF\xBF\xBD.txt has os specific char"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto r = wt_read_directory_entries(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().message(), c.cause);
        // The caller gets the bare cause, while the log wraps it with the command's path, so the
        // two texts differ here.
        EXPECT_EQ(log.errors(), std::vector<std::string>{"failed to readdir_all " + c.path +
                                                         " error:[" + c.cause + "]"});
    }
}

TEST(FileCommands, ExistsAndIsDirFollowLinks) {
    TempDir dir;
    test::write_file(dir / "file", "x");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    struct Case {
        std::string name;
        bool exists;
        std::optional<bool> is_dir;  // nullopt: fails
    } cases[] = {
        {"file", true, false},
        {"sub", true, true},
        {"link", true, true},
        {"dangling", false, std::nullopt},
        {"missing", false, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string path = dir.str() + "/" + c.name;
        // A missing path is a plain false for this command but an error for wt_is_dir, and a
        // dangling link counts as missing in both.
        EXPECT_EQ(*wt_entry_exists(path), c.exists) << c.name;
        auto is_dir = wt_is_dir(path);
        if (c.is_dir) {
            ASSERT_TRUE(is_dir.ok()) << c.name;
            EXPECT_EQ(*is_dir, *c.is_dir) << c.name;
        } else {
            ASSERT_FALSE(is_dir.ok()) << c.name;
            EXPECT_EQ(is_dir.error().message(),
                      "failed to check is dir " + path + ". error[" + kNoEntry + "]");
        }
    }
}

TEST(FileCommands, WriteFileCreatesOrTruncates) {
    TempDir dir;
    const std::string path = dir.str() + "/filelist.json";
    ASSERT_TRUE(wt_write_file(path, "a longer first text").ok());
    // Six bytes over nineteen: without truncation the tail of the first text would still be in the
    // file.
    ASSERT_TRUE(wt_write_file(path, "日本").ok());
    EXPECT_EQ(test::read_file(path), "日本");
    LogCapture log;
    // Missing parent folders are not created. The error is the bare cause, and this command leaves
    // the log empty.
    auto r = wt_write_file(dir.str() + "/no/such/folder/x.json", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kNoEntry);
    EXPECT_TRUE(log.errors().empty());
}

TEST(FileCommands, CreateAndRemoveDir) {
    TempDir dir;
    const std::string out = dir.str() + "/out/nested/deeper";
    ASSERT_TRUE(wt_create_dir(out).ok());
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(wt_create_dir(out).ok());  // already there
    // Makes the tree non-empty, and serves below as proof that removing a link left its target
    // alone.
    test::write_file(fs::path(out) / "x.json", "x");

    // A link to a folder is removed, not what it points at.
    fs::create_directory_symlink(dir / "out", dir / "link");
    ASSERT_TRUE(wt_remove_dir(dir.str() + "/link").ok());
    EXPECT_TRUE(fs::exists(fs::path(out) / "x.json"));
    // So is a link to a file; a file itself is not a folder and stays.
    fs::create_symlink(fs::path(out) / "x.json", dir / "file-link");
    ASSERT_TRUE(wt_remove_dir(dir.str() + "/file-link").ok());
    EXPECT_FALSE(fs::is_symlink(dir / "file-link"));
    auto not_dir = wt_remove_dir(out + "/x.json");
    ASSERT_FALSE(not_dir.ok());
    EXPECT_EQ(not_dir.error().message(),
              "failed to remove dir[" + out + "/x.json]. error[Not a directory (os error 20)]");
    EXPECT_TRUE(fs::exists(fs::path(out) / "x.json"));

    // The folder still holds nested/deeper/x.json, so this passes only if the removal is
    // recursive.
    ASSERT_TRUE(wt_remove_dir(dir.str() + "/out").ok());
    EXPECT_FALSE(fs::exists(dir / "out"));

    // Starts after the removal of x.json failed above, so that message is not in the list compared
    // at the end.
    LogCapture log;
    auto missing = wt_remove_dir(dir.str() + "/out");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "failed to remove dir[" + dir.str() + "/out]. error[" + kNoEntry + "]");
    test::write_file(dir / "file", "x");
    auto under_file = wt_create_dir(dir.str() + "/file/sub");
    ASSERT_FALSE(under_file.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // cause after the bracket is left open.
    EXPECT_EQ(under_file.error().message().rfind(
                  "failed to create dir[" + dir.str() + "/file/sub]. error[", 0),
              0u);
    EXPECT_EQ(log.errors(),
              (std::vector<std::string>{missing.error().message(), under_file.error().message()}));
}

}  // namespace
}  // namespace tw::command::analysis
