#include "util/file_util.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "project_analysis_handler/target_files.h"
#include "recording_emitter.h"
#include "stop_after.h"
#include "test_support.h"

namespace tw::file_util {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The names of every entry under `root`, relative, sorted; folders end in "/".
using test::file_tree;

struct Fixture {
    test::TempDir tmp;
    fs::path src = tmp / "src";
    fs::path dst = tmp / "snap";
    TargetPatterns targets = *project_analysis_handler::get_target_regex("cf");
    NamePattern exclude = *project_analysis_handler::make_exclude_regex();
    test::RecordingEmitter emitter{Error("no window")};  // a failed delivery must not stop the copy

    // The matcher the snapshot refresh builds: the project's rules, then ".git".
    Result<std::uint64_t> copy(std::vector<std::string> rules = {}, std::uint64_t total = 0) {
        rules.push_back(".git");
        std::vector<gitignore::Gitignore> matchers{gitignore::from_lines(src.string(), rules)};
        return copy_dir_to_dir_using_ignore(emitter, src, dst, &targets, &exclude, matchers, total);
    }
};

TEST(CopyDirToDir, SelectsFilesAndHonoursNestedIgnoreFiles) {
    Fixture f;
    write_file(f.src / "main.c", "int main;");
    write_file(f.src / "notes.txt", "not a target");
    write_file(f.src / ".gitignore", "gen/\n");
    write_file(f.src / "gen/out.c", "generated");
    write_file(f.src / ".git/config", "x");
    write_file(f.src / ".github/ci.c", "copied");
    write_file(f.src / "lib/.git", "a file named .git");
    write_file(f.src / "lib/a.c", "a");
    write_file(f.src / "lib/drop.c", "project rule");
    write_file(f.src / "lib/keep.c", "brought back");
    // the deeper file drops lib's .c files, except keep.c which the project rules ignore
    write_file(f.src / "lib/.gitignore", "*.c\n!keep.c\n");
    write_file(f.src / "lib/deep/b.c", "below lib");
    write_file(f.src / "lib/deep/b.h", "b");
    write_file(f.src / "other/c.c", "outside lib");
    fs::create_directories(f.src / "empty");

    auto total = f.copy({"drop.c", "keep.c"});
    ASSERT_TRUE(total.ok()) << total.error().long_form();
    EXPECT_EQ(file_tree(f.dst),
              (std::vector<std::string>{".github/", ".github/ci.c", ".gitignore", "empty/", "lib/",
                                        "lib/.gitignore", "lib/deep/", "lib/deep/b.h", "lib/keep.c",
                                        "main.c", "other/", "other/c.c"}));
    EXPECT_EQ(read_file(f.dst / "lib/keep.c"), "brought back");
    std::uint64_t expected = 0;
    for (const char* p : {".github/ci.c", ".gitignore", "lib/.gitignore", "lib/deep/b.h",
                          "lib/keep.c", "main.c", "other/c.c"})
        expected += fs::file_size(f.src / p);
    EXPECT_EQ(*total, expected);

    // one announcement per entered folder, the first with 0.0B; skipped folders get none
    const std::vector<std::string> texts = f.emitter.ids();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "total file size copied is 0.0B. copying " + f.src.string());
    for (const auto& e : f.emitter.sent()) EXPECT_EQ(e.event, "notifyAnalysisProgress");
    for (const char* folder : {"/.github", "/lib", "/lib/deep", "/other", "/empty"}) {
        std::string suffix = ". copying " + f.src.string() + folder;
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [&](const std::string& t) {
                                    return t.size() > suffix.size() &&
                                           t.compare(t.size() - suffix.size(), suffix.size(),
                                                     suffix) == 0;
                                }),
                  1)
            << folder;
    }
}

TEST(CopyDirToDir, InvalidRuleDisablesTheWholeLocalIgnoreFile) {
    Fixture f;
    write_file(f.src / ".gitignore", "*.c\n[unclosed\n");
    write_file(f.src / "a.c", "a");
    ASSERT_TRUE(f.copy().ok());
    EXPECT_TRUE(fs::exists(f.dst / "a.c"));
}

// Shift_JIS comments and names are common in the projects analysed: the rules match as bytes.
TEST(CopyDirToDir, LocalIgnoreFileWithBytesThatAreNotUtf8StillApplies) {
    Fixture f;
    const std::string sjis_name = "\x83\x65\x83\x58\x83\x67.c";  // "テスト.c"
    write_file(f.src / ".gitignore",
               "# \x83\x52\x83\x81\x83\x93\x83\x67\r\n*.c\r\n!" + sjis_name + "\r\n");
    write_file(f.src / "a.c", "a");
    write_file(f.src / sjis_name, "t");
    ASSERT_TRUE(f.copy().ok());
    EXPECT_FALSE(fs::exists(f.dst / "a.c"));
    EXPECT_TRUE(fs::exists(f.dst / sjis_name));
}

TEST(CopyDirToDir, TotalMayReachTheLimitButNotCrossIt) {
    Fixture f;
    write_file(f.src / "a.c", "12345");
    write_file(f.src / "sub/b.c", "67890");
    // a file of another language never counts, however large
    fs::create_directories(f.src / "big");
    fs::resize_file((write_file(f.src / "big/video.bin", ""), f.src / "big/video.bin"), 3ULL << 30);

    auto at_limit = f.copy({}, kTotalFileSizeLimit - 10);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().long_form();
    EXPECT_EQ(*at_limit, kTotalFileSizeLimit);
    EXPECT_FALSE(fs::exists(f.dst / "big/video.bin"));

    fs::remove_all(f.dst);
    auto over = f.copy({}, kTotalFileSizeLimit - 9);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "too many files. Total file size exceeds 2GB");
    // the file that would cross the limit is not written
    int written = fs::exists(f.dst / "a.c") + fs::exists(f.dst / "sub/b.c");
    EXPECT_EQ(written, 1);
}

// A file's size can be wrong: procfs reports 0 for files that hold bytes. The limit is charged
// by the bytes read, and nothing of the file that crosses it stays.
TEST(CopyDirToDir, TheLimitIsChargedByTheBytesRead) {
    Fixture f;
    write_file(f.src / "a.c", "1234");
    fs::create_symlink("/proc/self/status", f.src / "status.c");  // far more than 6 bytes
    auto over = f.copy({}, kTotalFileSizeLimit - 10);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "too many files. Total file size exceeds 2GB");
    EXPECT_FALSE(fs::exists(f.dst / "status.c"));

    // With room enough, the whole of it is copied and counted.
    fs::remove_all(f.dst);
    auto copied = f.copy();
    ASSERT_TRUE(copied.ok()) << copied.error().long_form();
    const std::uint64_t status_size = fs::file_size(f.dst / "status.c");
    EXPECT_GT(status_size, 6u);
    EXPECT_EQ(*copied, 4 + status_size);
}

// Caps the size of any file this process writes while it lives (a write past it fails with
// EFBIG), so that a copy without bound fails instead of filling the disk.
class FileSizeCap {
  public:
    explicit FileSizeCap(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit capped = old_;
        capped.rlim_cur = std::min(old_.rlim_max, bytes);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = SIG_DFL;
};

// A FIFO, a socket or a device named like a source file is never opened: the copy goes on.
TEST(CopyDirToDir, EntriesThatAreNoRegularFilesAreLeftOut) {
    Fixture f;
    write_file(f.src / "a.c", "int a;");
    ASSERT_EQ(::mkfifo((f.src / "fifo.c").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", f.src / "zero.c");
    FileSizeCap cap(rlim_t{64} << 20);
    auto copied = f.copy();
    ASSERT_TRUE(copied.ok()) << copied.error().long_form();
    EXPECT_EQ(*copied, 6u);
    EXPECT_EQ(file_tree(f.dst), (std::vector<std::string>{"a.c"}));
}

TEST(CopyDirToDir, FollowsLinksToFilesAndFolders) {
    Fixture f;
    write_file(f.tmp / "outside/lib.c", "linked file");
    write_file(f.tmp / "outside/dir/x.c", "in linked folder");
    fs::create_directories(f.src);
    fs::create_symlink(f.tmp / "outside/lib.c", f.src / "lib.c");
    fs::create_directory_symlink(f.tmp / "outside/dir", f.src / "linked");
    ASSERT_TRUE(f.copy().ok());
    EXPECT_FALSE(fs::is_symlink(f.dst / "lib.c"));
    EXPECT_EQ(read_file(f.dst / "lib.c"), "linked file");
    EXPECT_FALSE(fs::is_symlink(f.dst / "linked"));
    EXPECT_EQ(read_file(f.dst / "linked/x.c"), "in linked folder");
}

TEST(CopyDirToDir, LinkLoopsAndASnapshotInsideTheSourceEnd) {
    Fixture f;
    write_file(f.src / "a/b.c", "b");
    fs::create_directory_symlink(f.src, f.src / "a/up");
    ASSERT_TRUE(f.copy().ok());
    EXPECT_EQ(file_tree(f.dst), (std::vector<std::string>{"a/", "a/b.c"}));

    Fixture g;
    write_file(g.src / "x.c", "x");
    g.dst = g.src / "snap";
    ASSERT_TRUE(g.copy().ok());
    EXPECT_EQ(read_file(g.dst / "x.c"), "x");
    EXPECT_FALSE(fs::exists(g.dst / "snap"));
}

TEST(CopyDirToDir, SourceMustBeAFolder) {
    Fixture f;
    write_file(f.src, "a file");
    auto r = f.copy();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Expected a directory");
    EXPECT_EQ(f.emitter.ids().size(), 1u);  // announced before the check

    Fixture missing;
    EXPECT_EQ(missing.copy().error().message(), "Expected a directory");
}

TEST(CopyDirToDir, WithoutPatternsEveryFileIsCopied) {
    Fixture f;
    write_file(f.src / "notes.txt", "t");
    write_file(f.src / ".git/HEAD", "h");
    test::RecordingEmitter emitter;
    auto r = copy_dir_to_dir_using_ignore(emitter, f.src, f.dst, nullptr, nullptr, {}, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(file_tree(f.dst), (std::vector<std::string>{".git/", ".git/HEAD", "notes.txt"}));
}

// The copy asks before each entry and ends at the first "stop"; the files copied before stay
// whole.
TEST(CopyDirToDir, AStopEndsTheCopyBetweenTwoFiles) {
    for (int allowed : {0, 2}) {
        SCOPED_TRACE(allowed);
        Fixture f;
        for (const char* name : {"a.c", "b.c", "c.c", "d.c", "e.c"})
            write_file(f.src / name, std::string(100000, 'x'));
        const test::StopAfter stop(allowed);
        auto r = copy_dir_to_dir_using_ignore(f.emitter, f.src, f.dst, &f.targets, &f.exclude, {},
                                              0, stop);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "the copy was stopped");
        EXPECT_EQ(stop.asks(), allowed + 1);
        const std::vector<std::string> copied = file_tree(f.dst);
        EXPECT_EQ(copied.size(), static_cast<size_t>(allowed));
        for (const auto& name : copied) EXPECT_EQ(fs::file_size(f.dst / name), 100000u) << name;
    }
}

TEST(FileUtil, SizeForm) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0.0B"},         {1023, "1023.0B"},         {1024, "1.0KiB"},
        {1280, "1.2KiB"},  // exactly halfway: to the even digit
        {1536, "1.5KiB"},    {1792, "1.8KiB"},          {1048575, "1024.0KiB"},
        {1048576, "1.0MiB"}, {2147483648ULL, "2.0GiB"}, {1ULL << 40, "1.0TiB"},
        {~0ULL, "16.0EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// Local and remote paths alike: one "/" between folder and name, never two.
TEST(FileUtil, JoinPath) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", ".git", "/.git"}, {"/", "x", "/x"}};
    for (const auto& [folder, name, path] : cases) EXPECT_EQ(join_path(folder, name), path);
}

TEST(FileUtil, FolderNamesThatAreNotUtf8AreAnnouncedWithReplacementCharacters) {
    Fixture f;
    write_file(f.src / "a\xff" / "x.c", "x");
    ASSERT_TRUE(f.copy().ok());
    EXPECT_EQ(read_file(f.dst / "a\xff" / "x.c"), "x");  // the name on disk is kept as it is
    ASSERT_EQ(f.emitter.ids().size(), 2u);
    EXPECT_EQ(f.emitter.ids()[1],
              "total file size copied is 0.0B. copying " + f.src.string() + "/a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tw::file_util
