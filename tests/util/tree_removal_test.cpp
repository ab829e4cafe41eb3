// The one removal walk: what it must never touch (a mounted folder inside the tree, whatever a
// link points at, the names kept) survives, and nesting deeper than the descriptors a process
// may hold still goes whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mounted_folder.h"
#include "test_support.h"
#include "util/posix_file.h"
#include "util/tree_removal.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

const std::string kBusy = "Device or resource busy (os error 16)";

// The paths below `root`, relative to it, in order.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(e.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each way of putting another folder inside the tree: a bind mount of a folder on the same file
// system keeps the device number, a tmpfs does not; either stays whole, whichever removal meets
// it, and the removal fails with the system's text.
TEST(TreeRemoval, NeverGoesBelowAMountPoint) {
    struct Case {
        const char* name;
        bool bind;
        bool emptying;  // empty_folder of the tree rather than its removal
        const char* mount_at;
    } cases[] = {
        {"bind below", true, false, "tree/in/sub/mnt"},
        {"bind at the top of the emptied folder", true, true, "tree/mnt"},
        {"tmpfs below", false, false, "tree/in/mnt"},
        {"tmpfs below the emptied folder", false, true, "tree/in/mnt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path mounted = dir / c.mount_at;
        test::write_file(dir / "tree/a.txt", "a\n");
        test::write_file(dir / "tree/in/b.txt", "b\n");
        fs::create_directories(mounted);
        test::TempDir source;
        test::MountedFolder mount(c.bind ? source.path() : fs::path(), mounted);
        if (!mount.mounted()) GTEST_SKIP() << "a folder cannot be mounted here: " << mount.why();
        for (const char* name : {"one.c", "two.c", "deep/three.c"})
            test::write_file(mounted / name, "int x;\n");

        Status removed = c.emptying ? empty_folder(dir / "tree") : remove_entry(dir / "tree");
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().message(), kBusy);
        EXPECT_EQ(listing(mounted),
                  (std::vector<std::string>{"deep", "deep/three.c", "one.c", "two.c"}));
        if (c.bind) {
            EXPECT_EQ(listing(source.path()).size(), 4u);
        }
    }
}

TEST(TreeRemoval, AFolderThatIsItselfMountedIsLeftWhole) {
    test::TempDir dir;
    test::TempDir source;
    test::write_file(source / "kept.c", "int x;\n");
    test::MountedFolder mount(source.path(), dir / "mnt");
    if (!mount.mounted()) GTEST_SKIP() << "a folder cannot be mounted here: " << mount.why();

    Status removed = remove_entry(dir / "mnt");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().message(), kBusy);
    EXPECT_EQ(listing(source.path()), std::vector<std::string>{"kept.c"});
}

// Links go as links, the kept names stay with what is under them, and the emptied folder stays.
TEST(TreeRemoval, EmptyingKeepsTheNamedEntriesAndFollowsNoLink) {
    test::TempDir dir;
    test::write_file(dir / "outside/precious.c", "int p;\n");
    test::write_file(dir / "tree/.git/HEAD", "ref\n");
    test::write_file(dir / "tree/src/a.c", "int a;\n");
    fs::create_directory_symlink(dir / "outside", dir / "tree/src/to-outside");
    fs::create_directory_symlink(dir / "outside", dir / "tree/to-outside");
    fs::create_symlink(dir / "outside/precious.c", dir / "tree/file-link");
    ASSERT_EQ(::mkfifo((dir / "tree/fifo").c_str(), 0600), 0);

    ASSERT_TRUE(empty_folder(dir / "tree", [](std::string_view n) { return n == ".git"; }).ok());
    EXPECT_EQ(listing(dir / "tree"), (std::vector<std::string>{".git", ".git/HEAD"}));
    EXPECT_EQ(listing(dir / "outside"), std::vector<std::string>{"precious.c"});

    // The folder to empty named through a link: refused, and nothing it points at goes.
    fs::create_directory_symlink(dir / "outside", dir / "link");
    for (const std::string& spelling : {(dir / "link").string(), (dir / "link").string() + "/"})
        EXPECT_EQ(empty_folder(spelling).error().message(), "Not a directory (os error 20)")
            << spelling;
    EXPECT_EQ(listing(dir / "outside"), std::vector<std::string>{"precious.c"});
}

// Lowers the limit of open descriptors for the test's length.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    struct rlimit saved_ {};
};

// Deeper than the descriptors the process may hold and longer than a path may be: a walk that
// held one descriptor per level, or recursed per level, would fail or overflow here.
TEST(TreeRemoval, NestingDeeperThanTheDescriptorLimitGoesWhole) {
    test::TempDir dir;
    test::write_file(dir / "outside/precious.c", "int p;\n");
    constexpr int kDepth = 1000;  // 7 bytes a level: past the longest path too
    {
        fs::create_directory(dir / "tree");
        int at = ::open((dir / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0);
        for (int level = 0; level < kDepth; ++level) {
            ASSERT_EQ(::mkdirat(at, "nested", 0700), 0);
            const int file = ::openat(at, "f.c", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(file, 0);
            ::close(file);
            if (level % 300 == 0) {
                ASSERT_EQ(::symlinkat((dir / "outside").c_str(), at, "link"), 0);
            }
            const int next = ::openat(at, "nested", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            ASSERT_GE(next, 0);
            at = next;
        }
        ::close(at);
    }
    {
        DescriptorLimit limit(128);
        Status removed = remove_entry(dir / "tree");
        ASSERT_TRUE(removed.ok()) << removed.error().message();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(listing(dir / "outside"), std::vector<std::string>{"precious.c"});
}

}  // namespace
}  // namespace tw
