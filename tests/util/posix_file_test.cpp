// The one whole-file reader and the one conversion of outside text into a path: what they
// refuse is what would otherwise block the program, exhaust its memory or act on another path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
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
