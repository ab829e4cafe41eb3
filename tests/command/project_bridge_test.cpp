// The project commands as a page calls them: over the page bridge of a headless application,
// through the dispatcher with the installed bodies and a real database.
#include <gtest/gtest.h>

#include <filesystem>

#include "bridge_test_util.h"
#include "project_analysis_handler/workspace.h"
#include "registration_args.h"
#include "util/env_util.h"

namespace tw::command::project {
namespace {

namespace fs = std::filesystem;

class ProjectBridgeTest : public test::BridgeDb {
  protected:
    // Every registration brings two ignore rules, which the update further down has to replace.
    Json registration(const fs::path& folder, const std::string& type) {
        return test::local_registration(folder.string(), type, Json::array({"build/", "*.o"}));
    }
};

// The steps build on one another: one project is registered, read, updated, given rules and
// deleted, so their order matters. An answer holds its value under "ok" or its message under
// "err".
TEST_F(ProjectBridgeTest, EveryProjectCommandAnswersThePage) {
    fs::path folder = work_.path() / "demo";
    test::write_file(folder / "a.c", "int a;\n");

    Json registered = call("register_project", registration(folder, "NotGit"));
    // Checked with ASSERT because the id read below is used by nearly all later steps.
    ASSERT_TRUE(registered.contains("ok")) << registered;
    ASSERT_TRUE(registered["ok"].is_number_integer());
    int64_t id = registered["ok"];

    EXPECT_EQ(call("register_project", registration(folder, "NotGit")),
              (Json{{"err", "failed to register_project_impl. Directory path is already in use"}}));
    // The text has to reach the page with its whole cause chain, line breaks included.
    EXPECT_EQ(call("register_project", registration(work_.path() / "missing", "Git")),
              (Json{{"err",
                     "failed to register_project_impl. Failed to read directory\n\nCaused by:\n"
                     "    No such file or directory (os error 2)"}}));

    Json all = call("get_projects");
    ASSERT_EQ(all["ok"].size(), 1u);
    EXPECT_EQ(all["ok"][0]["id"], id);
    EXPECT_EQ(call("get_project", {{"id", id}})["ok"]["name"], "demo");
    // With a single project registered, the next id belongs to no project.
    EXPECT_EQ(call("get_project", {{"id", id + 1}}),
              (Json{{"err",
                     "[Error] no rows returned by a query that expected to return at least one "
                     "row"}}));

    Json updated = call("update_project", {{"id", id},
                                           {"name", "renamed"},
                                           {"encoding", "Eucjp"},
                                           {"ignoreRules", {"only"}},
                                           {"languages", "java"}});
    EXPECT_EQ(updated["ok"]["name"], "renamed");
    // The page sends the encoding as "Eucjp" but gets it back in lower case, so the two spellings
    // differ.
    EXPECT_EQ(updated["ok"]["encoding"], "eucjp");

    // One rule instead of three shows that the update removed "build/" and "*.o" from the
    // registration.
    Json rules = call("get_project_ignore_rules", {{"id", id}});
    ASSERT_EQ(rules["ok"].size(), 1u);
    EXPECT_EQ(rules["ok"][0]["path"], "only");
    Json added = call("register_project_ignore_rule", {{"id", id}, {"path", "tmp/"}});
    ASSERT_TRUE(added["ok"].is_number_integer()) << added;
    EXPECT_EQ(call("register_project_ignore_rule", {{"id", id}, {"path", "tmp/"}}),
              (Json{{"err", "The project ignore rule already exists"}}));
    // The unknown project is reported by a general error, so only its prefix is checked.
    Json no_project = call("register_project_ignore_rule", {{"id", id + 1}, {"path", "x"}});
    ASSERT_TRUE(no_project.contains("err"));
    EXPECT_EQ(no_project["err"].get<std::string>().rfind("[Error] ", 0), 0u) << no_project;
    EXPECT_EQ(call("delete_project_ignore_rule", {{"ignoreRuleIds", {added["ok"]}}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("get_project_ignore_rules", {{"id", id}})["ok"].size(), 1u);

    // Deleting the project also removes the cache folder its analysis runs use.
    std::string analysed = call("get_project", {{"id", id}})["ok"]["directory_path"];
    // The cache folder is derived from the project's directory_path, so the path has to be read
    // before the project is deleted.
    auto cache_dir =
        project_analysis_handler::get_project_cache_dir(*get_app_cache_dir(), analysed);
    ASSERT_TRUE(cache_dir.ok());
    // The folder must really exist first, or its absence after the deletion would prove nothing.
    test::write_file(*cache_dir / "log" / "log-1.txt", "run log\n");

    EXPECT_EQ(call("delete_project", {{"id", id}}), (Json{{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(*cache_dir));
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
    // The rule "only" was still there before the deletion, so a count of 0 shows that the
    // project's rules went with it.
    EXPECT_EQ(count("project_ignore_rules"), 0);
}

}  // namespace
}  // namespace tw::command::project
