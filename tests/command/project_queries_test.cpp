/*
 * Runs the project queries directly against a migrated database and real temporary folders, and
 * checks both their answers and what they leave behind. The fixture registers projects through
 * register_project_impl, and its rule helpers read the rows back through the entity layer instead
 * of the commands under test. Failed calls are checked for their message, and a failed update also
 * for leaving the earlier state in place. Deletion takes the lookup of the cache folder as a
 * callable, which lets a test record its arguments or make it fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "command/project/project.h"
#include "database/db_test_util.h"
#include "entities/project.h"
#include "entities/project_ignore_rule.h"
#include "test_support.h"

namespace tw::command::project {
namespace {

namespace fs = std::filesystem;
namespace ent = tw::entities;

// The same text is expected when reading, updating or deleting an unknown project.
constexpr const char* kNotFound =
    "no rows returned by a query that expected to return at "
    "least one row";

class ProjectQueriesTest : public test::MigratedDb {
  protected:
    // A registered NotGit project over a fresh folder, with the given rules.
    int64_t add_project(const std::string& name, const std::vector<std::string>& rules = {}) {
        fs::path folder = work_.path() / name;
        test::write_file(folder / "a.txt", "x");
        RegisterProjectRequest r;
        r.name = name;
        r.target_type = ProjectTargetTypeEnum::NotGit;
        r.original_directory_path = folder.string();
        r.ssh_password = "secret";
        r.ignore_rules = rules;
        r.languages = "cpp";
        auto id = register_project_impl(*pool_, r);
        // ASSERT needs a function that returns void, so a failed registration is reported here and
        // the caller goes on with the id -1.
        EXPECT_TRUE(id.ok()) << id.error().long_form();
        return id.ok() ? *id : -1;
    }
    // Sorted, so that comparisons do not depend on the row order; duplicates are kept.
    std::vector<std::string> rule_paths(int64_t project_id) {
        auto rules = ent::project_ignore_rule::get_all_by_project_id(*pool_, project_id);
        std::vector<std::string> paths;
        for (const auto& r : *rules) paths.push_back(r.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    std::vector<int64_t> rule_ids(int64_t project_id) {
        auto rules = ent::project_ignore_rule::get_all_by_project_id(*pool_, project_id);
        std::vector<int64_t> ids;
        for (const auto& r : *rules) ids.push_back(r.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    test::TempDir work_;
};

TEST_F(ProjectQueriesTest, GetProjectsAndGetProject) {
    auto none = get_projects(*pool_);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, Json::array());

    int64_t a = add_project("alpha");
    int64_t b = add_project("beta");
    auto all = get_projects(*pool_);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0]["id"], a);
    EXPECT_EQ((*all)[1]["name"], "beta");

    auto one = get_project(*pool_, b);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ((*one)["name"], "beta");
    EXPECT_EQ((*one)["target_type"], "NotGit");
    // The helper does not set this field, so the true comes from the registration.
    EXPECT_EQ((*one)["copy_to_local_git"], true);
    // Shows that the password does not come back as plain text.
    EXPECT_NE((*one)["ssh_password"], "secret");

    auto missing = get_project(*pool_, 999);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), kNotFound);
}

TEST_F(ProjectQueriesTest, UpdateChangesThreeFieldsAndReplacesTheRules) {
    int64_t id = add_project("alpha", {"old/", "keep"});
    auto before = ent::project::get_one(*pool_, id);
    ASSERT_TRUE(before.ok());
    auto old_ids = rule_ids(id);

    // "keep" exists already and "x" is given twice: an update stores the list as it is, while
    // registering a single rule refuses a duplicate.
    auto r = update_project(*pool_, id, "renamed", ProjectEncodingEnum::Sjis, {"keep", "x", "x"},
                            "java,cpp");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["name"], "renamed");
    EXPECT_EQ((*r)["encoding"], "sjis");
    EXPECT_EQ((*r)["languages"], "java,cpp");
    // Everything else, the encrypted secrets included, as stored.
    Json expected = before->to_json();
    // These are the three changed fields and the time of the update; they are taken out of both
    // sides so that the rest can be compared as a whole.
    for (const char* k : {"name", "encoding", "languages", "updated_at"}) {
        r->erase(k);
        expected.erase(k);
    }
    EXPECT_EQ(*r, expected);

    EXPECT_EQ(rule_paths(id), (std::vector<std::string>{"keep", "x", "x"}));
    // Even the unchanged "keep" gets a new id, because the rows are replaced and not matched by
    // path. The check relies on the ids of deleted rows not being used again.
    for (int64_t new_id : rule_ids(id)) {
        EXPECT_EQ(std::count(old_ids.begin(), old_ids.end(), new_id), 0) << new_id;
    }

    // An empty list is a valid update that removes every rule.
    ASSERT_TRUE(update_project(*pool_, id, "renamed", ProjectEncodingEnum::Sjis, {}, "").ok());
    EXPECT_TRUE(rule_paths(id).empty());
}

TEST_F(ProjectQueriesTest, FailedUpdateChangesNothing) {
    int64_t id = add_project("alpha", {"kept"});
    auto missing = update_project(*pool_, id + 100, "x", ProjectEncodingEnum::Utf8, {"r"}, "");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), kNotFound);
    // The count is still the one rule of the existing project, so "r" was not stored for the
    // unknown id.
    EXPECT_EQ(count("project_ignore_rules"), 1);

    // A rule that cannot be inserted: the old rules and the old name survive.
    exec(
        "CREATE TRIGGER refuse_rule BEFORE INSERT ON project_ignore_rules WHEN NEW.path = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'rule refused'); END;");
    // The trigger accepts "a" and refuses "boom", so the failure comes while the rules are being
    // replaced.
    auto failed = update_project(*pool_, id, "new", ProjectEncodingEnum::Utf8, {"a", "boom"}, "");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "rule refused");
    // Neither the removal of "kept" nor a new "a" may remain, so the whole update has to be undone
    // together.
    EXPECT_EQ(rule_paths(id), std::vector<std::string>{"kept"});
    EXPECT_EQ(ent::project::get_one(*pool_, id)->name, "alpha");
}

TEST_F(ProjectQueriesTest, DeleteRemovesTheRowsAndTheCacheFolder) {
    int64_t gone = add_project("alpha", {"a", "b"});
    int64_t kept = add_project("beta", {"c"});
    auto project = ent::project::get_one(*pool_, gone);
    ASSERT_TRUE(project.ok());

    std::vector<fs::path> seen_app_dirs, seen_dirs;
    // Records what delete_project passes in and maps a project folder to one of the same name
    // under "projects" in the test's cache.
    ProjectCacheDirFn cache_dir = [&](const fs::path& app, const fs::path& dir) {
        seen_app_dirs.push_back(app);
        seen_dirs.push_back(dir);
        return Result<fs::path>(scope_.cache() / "projects" / dir.filename());
    };
    fs::path cache_folder = *cache_dir(scope_.cache(), project->directory_path);
    // The call just above was the test's own, so its records are dropped and the checks below see
    // only those from delete_project.
    seen_app_dirs.clear();
    seen_dirs.clear();
    test::write_file(cache_folder / "log" / "run.log", "log");
    auto r = delete_project(*pool_, gone, cache_dir);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->is_null());
    ASSERT_FALSE(seen_dirs.empty());
    EXPECT_EQ(seen_app_dirs.front(), scope_.cache());
    EXPECT_EQ(seen_dirs.front(), fs::path(project->directory_path));
    EXPECT_FALSE(fs::exists(cache_folder));
    // The snapshot folder stays; the other project and its rules too.
    EXPECT_TRUE(fs::exists(project->directory_path));
    EXPECT_EQ(rule_paths(gone), std::vector<std::string>{});
    EXPECT_EQ(rule_paths(kept), std::vector<std::string>{"c"});
    EXPECT_TRUE(ent::project::get_one(*pool_, kept).ok());

    // No project: nothing happens. No cache folder, or none that can be named: still null.
    auto again = delete_project(*pool_, gone, cache_dir);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), kNotFound);
    // No cache folder was made for this project, and the deletion still succeeds.
    EXPECT_TRUE(delete_project(*pool_, kept, cache_dir).ok());
    int64_t third = add_project("gamma");
    auto unnamed = delete_project(*pool_, third, [](const fs::path&, const fs::path&) {
        return Result<fs::path>(Error("failed to get stem for \"/\""));
    });
    ASSERT_TRUE(unnamed.ok());
    // The third project's row is gone as well, although its cache folder could not be named.
    EXPECT_EQ(count("projects"), 0);
}

TEST_F(ProjectQueriesTest, IgnoreRuleCommands) {
    int64_t a = add_project("alpha");
    int64_t b = add_project("beta");
    auto empty = get_project_ignore_rules(*pool_, a);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, Json::array());
    // Listing does not check that the project exists: an unknown id gives an empty array and no
    // error.
    EXPECT_EQ(*get_project_ignore_rules(*pool_, 999), Json::array());

    auto first = register_project_ignore_rule(*pool_, a, "build/");
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto listed = get_project_ignore_rules(*pool_, a);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], *first);
    EXPECT_EQ((*listed)[0]["path"], "build/");
    EXPECT_EQ((*listed)[0]["project_id"], a);

    auto dup = register_project_ignore_rule(*pool_, a, "build/");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message(), "The project ignore rule already exists");
    // Paths are compared with regard to case, and the next call shows that the same path may be
    // used in another project.
    EXPECT_TRUE(register_project_ignore_rule(*pool_, a, "BUILD/").ok());
    auto other = register_project_ignore_rule(*pool_, b, "build/");
    ASSERT_TRUE(other.ok());

    auto no_project = register_project_ignore_rule(*pool_, 999, "x");
    ASSERT_FALSE(no_project.ok());
    EXPECT_EQ(no_project.error().message().rfind("[Error] ", 0), 0u);

    // Ids of two projects in one call; unknown ids and an empty list are fine.
    EXPECT_TRUE(delete_project_ignore_rule(*pool_, {})->is_null());
    EXPECT_TRUE(delete_project_ignore_rule(*pool_, {424242})->is_null());
    // "build/" and "BUILD/" of the first project and "build/" of the second make 3, so the two
    // calls above removed nothing.
    EXPECT_EQ(count("project_ignore_rules"), 3);
    auto deleted =
        delete_project_ignore_rule(*pool_, {first->get<int64_t>(), other->get<int64_t>()});
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(rule_paths(a), std::vector<std::string>{"BUILD/"});
    EXPECT_TRUE(rule_paths(b).empty());
    // Once deleted, a path no longer counts as a duplicate and can be registered again.
    EXPECT_TRUE(register_project_ignore_rule(*pool_, a, "build/").ok());
}

}  // namespace
}  // namespace tw::command::project
