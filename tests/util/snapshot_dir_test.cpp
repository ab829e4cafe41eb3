#include "util/snapshot_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace tw::snapshot_dir {
namespace {

namespace fs = std::filesystem;

TEST(CheckSnapshotFolder, OnlyTheProjectsOwnSnapshotFolderMayBeEmptied) {
    test::TempDir tmp;
    const std::string project = (tmp / "home" / "proj").string();
    const fs::path local_git = tmp / "cache" / "local-git";
    const std::string snapshot = (local_git / *snapshot_folder_name(project)).string();
    fs::create_directories(snapshot);
    fs::create_directories(project);
    // A project registered at the cache folder itself: its snapshot lies inside it, fine.
    const std::string cache_project = (tmp / "cache").string();
    const std::string cache_snapshot = (local_git / *snapshot_folder_name(cache_project)).string();
    // A project whose path leads through a link into its own snapshot folder.
    const std::string looped_project = (tmp / "via" / "sub").string();
    const fs::path looped_snapshot = local_git / *snapshot_folder_name(looped_project);
    fs::create_directories(looped_snapshot / "sub");
    fs::create_directory_symlink(looped_snapshot, tmp / "via");
    // A link in the place of the snapshot folder.
    const std::string link_project = (tmp / "elsewhere").string();
    const fs::path link_snapshot = local_git / *snapshot_folder_name(link_project);
    fs::create_directory_symlink(tmp / "home", link_snapshot);

    // Paths that read as the snapshot folder but lead elsewhere through a link and "..".
    const fs::path other = tmp / "other";
    fs::create_directories(other / "sub" / "x");
    fs::create_directories(other / *snapshot_folder_name(project));
    fs::create_directory_symlink(other / "sub" / "x", fs::path(snapshot) / "lnk");
    fs::create_directory_symlink(other / "sub", local_git / "elsewhere");
    // A folder "local-git" that is a link to a folder of another name, as a user may set it up.
    const std::string linked_project = (tmp / "home" / "linked").string();
    fs::create_directories(tmp / "real" / *snapshot_folder_name(linked_project));
    fs::create_directories(tmp / "cache2");
    fs::create_directory_symlink(tmp / "real", tmp / "cache2" / "local-git");

    // A cache folder named through "..", as configured: registration put the folder there.
    const std::string climbing_cache = (tmp / "home" / ".." / "cache").string();
    const std::string climbed_snapshot =
        climbing_cache + "/local-git/" + *snapshot_folder_name(project);

    struct Case {
        std::string dir, original;
        bool is_local, allowed;
        std::string cache = "";  // the one of `local_git` when empty
    };
    const Case cases[] = {
        {snapshot, project, true, true},
        {snapshot + "/", project, true, true},
        {snapshot, project, false, true},
        {project, project, true, false},                        // the user's own folder
        {(tmp / "home").string(), project, true, false},        // its parent
        {(local_git / "proj").string(), project, true, false},  // not the registered name
        {(tmp / "cache" / "other" / *snapshot_folder_name(project)).string(), project, true,
         false},                                                     // not under local-git
        {snapshot, (tmp / "home" / "other").string(), true, false},  // another project's
        {cache_snapshot, cache_project, true, true},
        {looped_snapshot.string(), looped_project, true, false},
        {looped_snapshot.string(), looped_project, false,
         true},  // a remote path names no local folder
        {link_snapshot.string(), link_project, false, false},
        {snapshot + "/lnk/..", project, true, false},
        {snapshot + "/lnk/../../" + *snapshot_folder_name(project), project, false, false},
        {(local_git / "elsewhere" / ".." / *snapshot_folder_name(project)).string(), project, false,
         false},
        {(tmp / "cache2" / "local-git" / *snapshot_folder_name(linked_project)).string(),
         linked_project, true, true, (tmp / "cache2").string()},
        {(tmp / "real" / *snapshot_folder_name(linked_project)).string(), linked_project, true,
         true, (tmp / "cache2").string()},
        // The linked folder seen from another cache folder is not that one's.
        {(tmp / "cache2" / "local-git" / *snapshot_folder_name(linked_project)).string(),
         linked_project, true, false},
        {climbed_snapshot, project, true, true, climbing_cache},
        {climbed_snapshot, project, true, true},
        {snapshot, project, true, true, climbing_cache},
        {(local_git / "sub" / ".." / *snapshot_folder_name(project)).string(), project, true, true},
        {snapshot + "/..", project, true, false},  // local-git itself
        {snapshot + "/.", project, true, true},
        {snapshot + "//", project, false, true},
    };
    fs::create_directories(local_git / "sub");
    for (const auto& c : cases) {
        const fs::path cache = c.cache.empty() ? local_git.parent_path() : fs::path(c.cache);
        auto r = check_snapshot_folder(cache, c.dir, c.original, c.is_local);
        EXPECT_EQ(r.ok(), c.allowed) << c.dir << " of " << c.original << " in " << cache;
        if (!r.ok()) {
            EXPECT_TRUE(r.error().message().starts_with("refusing to empty ")) << c.dir;
        }
    }
}

}  // namespace
}  // namespace tw::snapshot_dir
