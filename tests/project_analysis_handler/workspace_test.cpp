/*
 * Checks the cache folder of a project, whose name joins the stem of the project's path and a hash
 * of the path, and the SipHasher13 behind such hashes. Known values fix the hash, since any other
 * result would give the same project another folder.
 */
#include "project_analysis_handler/workspace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/siphash.h"

namespace tw::project_analysis_handler {
namespace {

TEST(SipHasher13, MatchesTheDocumentedDriveLetterStreams) {
    // The streams Windows paths hash to: kind 5, the drive letter, the components and the
    // component tally. Their hashes are the documented folder suffixes.
    struct Case {
        const char* path;
        std::vector<std::string> components;
        uint64_t tally;
        uint64_t hash;
    } cases[] = {
        {"C:\\work\\demo", {"work", "demo"}, 0x4000000000000001ULL, 7142676895103828219ULL},
        {"C:\\work\\demo.bak",
         {"work", "demo.bak"},
         0x4000000000000002ULL,
         12243952479492031546ULL},
    };
    for (const Case& c : cases) {
        SipHasher13 h;
        h.write_u64_le(5);
        h.write("C");
        // Components go in bare, with no length or separator between them, so the first case feeds
        // 8 + 1 + 4 + 4 + 8 = 25 bytes.
        for (const auto& part : c.components) h.write(part);
        h.write_u64_le(c.tally);
        EXPECT_EQ(h.finish(), c.hash) << c.path;
    }
}

// SipHash works on blocks of 8 bytes, and the pieces of 3, 10 and 13 bytes end inside blocks: 3
// bytes wait, then 13 make one block and leave 5, then 18 make two and leave 2.
TEST(SipHasher13, StreamingDoesNotDependOnHowBytesAreSplit) {
    SipHasher13 whole, pieces;
    whole.write("abcdefghijklmnopqrstuvwxyz");
    pieces.write("abc");
    pieces.write("defghijklm");
    pieces.write("nopqrstuvwxyz");
    EXPECT_EQ(whole.finish(), pieces.finish());
    EXPECT_NE(whole.finish(), SipHasher13().finish());
}

// The stem drops ".app" but the hash covers it, so projects that differ only in their extension
// share a stem and are told apart by the hash.
TEST(ProjectCacheDir, NameIsStemAndStableHash) {
    auto dir = get_project_cache_dir("/cache", "/home/me/work/demo.app");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(dir->string(), "/cache/projects/demo-" +
                                 std::to_string(project_path_hash("/home/me/work/demo.app")) + "/");

    // Separators doubled or trailing, and "." components, name the same folder.
    const auto same = {"/home/me/work/demo.app/", "//home/me/./work//demo.app",
                       "/home/me/work/demo.app/."};
    for (const char* p : same)
        EXPECT_EQ(get_project_cache_dir("/cache", p)->string(), dir->string()) << p;
    // Case and ".." components do not.
    EXPECT_NE(project_path_hash("/home/me/work/Demo.app"),
              project_path_hash("/home/me/work/demo.app"));
    // "x/.." is hashed as written; it need not lead back to the same folder when x is a symbolic
    // link.
    EXPECT_NE(project_path_hash("/home/me/x/../work/demo.app"),
              project_path_hash("/home/me/work/demo.app"));
}

TEST(ProjectCacheDir, StemRules) {
    struct Case {
        const char* path;
        const char* stem;
    } cases[] = {{"/p/archive.tar.gz", "archive.tar"},
                 {"/p/.hidden", ".hidden"},
                 {"/p/plain", "plain"},
                 {"/p/trailing.", "trailing"},
                 {"relative/dir", "dir"}};
    for (const auto& c : cases) {
        auto dir = get_project_cache_dir("/c", c.path);
        ASSERT_TRUE(dir.ok()) << c.path;
        // The folder path ends in a slash, so its own filename() is empty and parent_path() is
        // needed to reach the last name. An rfind at position 0 that returns 0 means the name
        // starts with the stem and a dash.
        EXPECT_EQ(dir->parent_path().filename().string().rfind(std::string(c.stem) + "-", 0), 0u)
            << c.path << " -> " << dir->string();
    }
}

// An empty path, the root, and paths ending in "." or ".." name no folder to take a stem from, so
// they give an error that quotes the path as it was passed.
TEST(ProjectCacheDir, PathsWithoutStemFail) {
    for (const char* p : {"", "/", "/p/..", "."}) {
        auto dir = get_project_cache_dir("/c", p);
        ASSERT_FALSE(dir.ok()) << p;
        EXPECT_EQ(dir.error().message(), std::string("failed to get stem for \"") + p + "\"");
    }
}

}  // namespace
}  // namespace tw::project_analysis_handler
