// The one whole-file reader, the one writer, the one removal and the one conversion of outside
// text into a path: what they refuse is what would otherwise block the program, exhaust its
// memory, fill a device or act on another path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/path_util.h"
#include "util/posix_file.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsRegularFilesAndLinksToThemAndRefusesTheRest) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "text\n");
    fs::create_symlink(dir / "a.txt", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    test::write_file(dir / "big", "");
    fs::resize_file(dir / "big", kMaxSmallFileBytes + 1);

    EXPECT_EQ(read_regular_file(dir / "a.txt").value_or("?"), "text\n");
    EXPECT_EQ(read_regular_file(dir / "link").value_or("?"), "text\n");
    struct Case {
        fs::path path;
        std::string error;
    } refused[] = {
        {dir / "fifo", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir.path(), "Is a directory (os error 21)"},
        {dir / "missing", "No such file or directory (os error 2)"},
        {dir / "big", "the file is larger than 1048576 bytes"},
    };
    for (const Case& c : refused) {
        auto read = read_regular_file(c.path, kMaxSmallFileBytes);
        ASSERT_FALSE(read.ok()) << c.path;
        EXPECT_EQ(read.error().message(), c.error) << c.path;
    }
}

TEST(OpenForWriting, WritesRegularFilesOnlyAndNeverWaits) {
    test::TempDir dir;
    test::write_file(dir / "old.txt", "a longer old text");
    fs::create_symlink(dir / "old.txt", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    ASSERT_TRUE(write_regular_file(dir / "link", "new").ok());
    EXPECT_EQ(test::read_file(dir / "old.txt"), "new");
    ASSERT_TRUE(write_regular_file(dir / "made.txt", "made").ok());
    EXPECT_EQ(test::read_file(dir / "made.txt"), "made");
    struct Case {
        fs::path path;
        std::string error;
    } refused[] = {
        {dir / "fifo", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.path(), "Is a directory (os error 21)"},
        {dir / "missing" / "x", "No such file or directory (os error 2)"},
    };
    for (const Case& c : refused) {
        auto written = write_regular_file(c.path, "x");
        ASSERT_FALSE(written.ok()) << c.path;
        EXPECT_EQ(written.error().message(), c.error) << c.path;
    }
}

TEST(RemoveEntry, DecidesByTheEntryItselfAndNeverFollowsALink) {
    test::TempDir dir;
    const fs::path kept = dir / "kept";
    test::write_file(kept / "k.txt", "k");
    struct Case {
        std::string suffix;
        bool folders_only;
    } cases[] = {{"", false}, {"/", false}, {"/.", true}, {"//", true}, {"/./", false}};
    for (const Case& c : cases) {
        fs::create_symlink(kept, dir / "link");
        ASSERT_TRUE(remove_entry((dir / "link").string() + c.suffix, c.folders_only).ok())
            << c.suffix;
        EXPECT_FALSE(fs::is_symlink(dir / "link")) << c.suffix;
        EXPECT_EQ(test::read_file(kept / "k.txt"), "k") << c.suffix;
    }
    // A folder goes whole; links inside it go as links.
    test::write_file(dir / "tree" / "sub" / "a.txt", "a");
    fs::create_symlink(kept, dir / "tree" / "sub" / "inner-link");
    ASSERT_TRUE(remove_entry((dir / "tree").string() + "/").ok());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(fs::exists(kept / "k.txt"));

    test::write_file(dir / "file.txt", "f");
    EXPECT_EQ(remove_entry(dir / "file.txt", true).error().message(),
              "Not a directory (os error 20)");
    EXPECT_TRUE(remove_entry(dir / "file.txt").ok());
    EXPECT_EQ(remove_entry(dir / "missing").error().message(),
              "No such file or directory (os error 2)");
    for (const std::string& none : {(kept / "..").string(), std::string("/"), std::string(".")})
        EXPECT_EQ(remove_entry(none).error().message(),
                  "\"" + none + "\" names no entry of its own");
    EXPECT_TRUE(fs::exists(kept / "k.txt"));
}

// Only the file looked at goes: a newer file at the path stays there, with its content, and
// nothing is left beside it either way.
TEST(RemoveIfSameFile, RemovesOnlyTheFileLookedAt) {
    test::TempDir dir;
    const fs::path path = dir / "entry";
    test::write_file(path, "old");
    struct stat looked {};
    ASSERT_EQ(::lstat(path.c_str(), &looked), 0);
    // A newer file took the path since the look (the old one lives on elsewhere, so that the
    // newer one cannot have its inode number).
    fs::rename(path, dir / "old");
    test::write_file(path, "newer");
    struct stat newer {};
    ASSERT_EQ(::lstat(path.c_str(), &newer), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a move would show in its ctime
    auto removal = remove_if_same_file(path, looked);
    ASSERT_TRUE(removal.ok()) << removal.error().message();
    EXPECT_EQ(removal.value(), SameFileRemoval::Other);
    EXPECT_EQ(test::read_file(path), "newer");
    // Never moved, not even for a moment: a kill then would have left it under another name.
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_nsec, newer.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, newer.st_ctim.tv_sec);

    // The file looked at.
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0);
    removal = remove_if_same_file(path, now);
    ASSERT_TRUE(removal.ok()) << removal.error().message();
    EXPECT_EQ(removal.value(), SameFileRemoval::Removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    removal = remove_if_same_file(path, now);
    ASSERT_TRUE(removal.ok());
    EXPECT_EQ(removal.value(), SameFileRemoval::Missing);

    // A newer file made once the one looked at was removed, which the system may give its inode
    // number (a clock tick later).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::write_file(path, "newest");
    removal = remove_if_same_file(path, now);
    ASSERT_TRUE(removal.ok());
    EXPECT_EQ(removal.value(), SameFileRemoval::Other);
    EXPECT_EQ(test::read_file(path), "newest");
    fs::remove(path);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"old"});
}

TEST(LexicalPathForm, OneSpellingPerPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"/x/demo", "/x/demo"},
        {"/x/demo/", "/x/demo"},
        {"/x//demo//", "/x/demo"},
        {"/x/./demo/.", "/x/demo"},
        {"//x/demo", "/x/demo"},
        {"/", "/"},
        {"//", "/"},
        {"/.", "/"},
        {"x/demo/", "x/demo"},
        {"./x", "x"},
        {".", "."},
        {"./", "."},
        {"", ""},
        {"/x/../y/", "/x/../y"},
        {"a\\b/", "a\\b"},
    };
    for (const auto& [given, form] : cases) EXPECT_EQ(lexical_path_form(given), form) << given;
}

TEST(IsWithin, ComparesWholeComponents) {
    EXPECT_TRUE(is_within("/a/b", "/a/b"));
    EXPECT_TRUE(is_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(is_within("/a/b/c", "/a/b/"));
    EXPECT_FALSE(is_within("/a/bc", "/a/b"));
    EXPECT_FALSE(is_within("/a", "/a/b"));
}

TEST(PathFromText, RefusesNul) {
    EXPECT_EQ(path_from_text("/tmp/a b").value_or("?"), fs::path("/tmp/a b"));
    auto cut = path_from_text(std::string("/tmp\0/etc", 9));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "path \"/tmp\\0/etc\" holds a NUL byte");
}

TEST(IsPlainRemoteName, OnlyOneComponentNamesAreAccepted) {
    const std::pair<std::string, bool> cases[] = {
        {"a.c", true},   {"main.c", true}, {".gitignore", true}, {"a\\b.c", true},
        {"...", true},   {"", false},      {".", false},         {"..", false},
        {"../x", false}, {"a/b", false},   {"/", false},         {std::string("a\0b", 3), false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_remote_name(name), plain) << name;
}

}  // namespace
}  // namespace tw
