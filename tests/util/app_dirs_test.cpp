// The way to a folder of the program's is judged by who owns what lies on it, never by modes.
#include "util/app_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "test_support.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Each case builds a tree in a folder of root's and names the folder to judge; `refused` is the
// text the refusal holds, empty when the way is the user's.
TEST(AppDirs, TheWayToAFolderIsTheUsersOrRootsOnly) {
    // Giving a folder to another user takes root, so the process runs as user id 0 and "the user's
    // own" here means root's. The test is skipped where that can't be set up.
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    // lchown changes a link itself and not its target, which the link case below depends on. The
    // ASSERT inside leaves just this lambda, not the test.
    auto his = [&](const fs::path& p) {
        ASSERT_EQ(::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p;
    };
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& root)> make;
        std::string refused;
    };
    // The refused cases differ in where the foreign owner sits: a parent folder named directly, a
    // parent reached through a link, or the link itself.
    const Case cases[] = {
        {"in a root-owned sticky folder, every mode open",
         [](const fs::path& root) {
             fs::create_directories(root / "tmp" / "mine");
             fs::permissions(root / "tmp", fs::perms(01777));
             // Mode 0777 on the user's own folder must not cause a refusal, since ownership
             // decides.
             fs::permissions(root / "tmp" / "mine", fs::perms(0777));
             return root / "tmp" / "mine" / "cache";
         },
         ""},
        {"missing below the user's own folders",
         [](const fs::path& root) { return root / "a" / "b" / "cache"; }, ""},
        {"a link of the user's into the user's own tree",
         [](const fs::path& root) {
             fs::create_directories(root / "data" / "cache");
             fs::create_directory_symlink("data", root / "link");
             return root / "link" / "cache";
         },
         ""},
        {"in his folder",
         [&](const fs::path& root) {
             fs::create_directories(root / "his" / "mine");
             // "mine" stays root's; its parent alone changes hands. The refusal must therefore
             // come from looking above the named folder.
             his(root / "his");
             return root / "his" / "mine";
         },
         "lies in the folder"},
        {"through a relative link of the user's whose .. leads into his folder",
         [&](const fs::path& root) {
             fs::create_directories(root / "his" / "mine");
             fs::create_directories(root / "own");
             his(root / "his");
             // The target is resolved from the folder that holds the link: own/../his/mine becomes
             // his/mine, below the foreign folder. Checking just the written path, own/link, would
             // miss it.
             fs::create_directory_symlink("../his/mine", root / "own" / "link");
             return root / "own" / "link";
         },
         "lies in the folder"},
        {"through his link in a sticky folder, to a folder of the user's",
         [&](const fs::path& root) {
             fs::create_directories(root / "tmp");
             fs::create_directories(root / "mine");
             fs::permissions(root / "tmp", fs::perms(01777));
             fs::create_directory_symlink(root / "mine", root / "tmp" / "link");
             // Both ends, tmp and mine, belong to root. The link's own owner is what must be
             // refused.
             his(root / "tmp" / "link");
             return root / "tmp" / "link" / "cache";
         },
         "is reached through the link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const fs::path dir = c.make(tmp.path());
        const Status judged = refuse_another_users_way(dir, "cache folder");
        if (c.refused.empty()) {
            EXPECT_TRUE(judged.ok()) << judged.error().message();
            continue;
        }
        ASSERT_FALSE(judged.ok());
        EXPECT_NE(judged.error().message().find(c.refused), std::string::npos)
            << judged.error().message();
        // The message must name the foreign owner's id as well as the reason.
        EXPECT_NE(judged.error().message().find(
                      fmt::format("belongs to user id {}, not to this user (0)", nobody->pw_uid)),
                  std::string::npos)
            << judged.error().message();
    }
}

}  // namespace
}  // namespace tw
