// The project of a command-line run: the first stored project reused when it matches the options,
// otherwise every project replaced by a new one in one transaction that a failed registration
// rolls back; and the one run made with the command line's settings.
#include "lib/cli_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/db_test_util.h"
#include "entities/project.h"
#include "entities/project_analysis_history.h"
#include "entities/project_ignore_rule.h"

namespace tw::lib {
namespace {

namespace ent = tw::entities;

// Fixture on a migrated database, with a temporary folder holding two targets: repo, a git
// repository with one commit, and plain, an ordinary folder where git init is not run. A test sets
// a project written by stored() against the options built by args(), calls choose_cli_project or
// exec_analysis_impl, and reads the outcome back through projects() and count().
class CliProject : public test::MigratedDb {
  protected:
    void SetUp() override {
        test::MigratedDb::SetUp();
        repo_ = (dir_ / "repo").string();
        test::git_init(repo_);
        test::write_file(dir_ / "repo" / "a.c", "int a;\n");
        test::git(repo_, "add -A");
        test::git(repo_, "commit -q -m a");
        test::write_file(dir_ / "plain" / "b.c", "int b;\n");
    }
    cli_util::CliAnalysisArgs args(const std::string& target, bool copy,
                                   std::vector<std::string> languages) {
        cli_util::CliAnalysisArgs a;
        a.target_path = target;
        a.copy_to_local_git = copy;
        a.languages = std::move(languages);
        a.cli_output_dir_path = (dir_ / "out").string();
        return a;
    }
    // A stored project as another run or the user registered it.
    int64_t stored(const std::string& path, bool copy, const std::string& languages) {
        ent::NewProject p;
        p.name = "mine";
        p.original_directory_path = path;
        p.directory_path = path;
        p.languages = languages;
        // Name and encoding differ from what a command-line registration writes (Analyzed with
        // CLI, utf8). The name therefore tells a reused row from a replaced one, and a reuse in
        // spite of Sjis shows that the encoding takes no part in the match.
        p.encoding = ent::ProjectEncodingEnum::Sjis;
        // The target type is the stored form of the copy flag: true gives NotGit, false gives Git.
        p.target_type = copy ? ent::ProjectTargetTypeEnum::NotGit : ent::ProjectTargetTypeEnum::Git;
        int64_t id = ent::project::create(*pool_, p).value();
        // One rule and one history entry belong to the project, so row counts show its fate: a
        // failed run must leave both at 1, while a replacement takes both rows away.
        EXPECT_TRUE(ent::project_ignore_rule::create(*pool_, id, "keep/").ok());
        EXPECT_TRUE(ent::project_analysis_history::create(*pool_, id, "/log", "1").ok());
        return id;
    }
    std::vector<ent::Project> projects() { return ent::project::get_all(*pool_).value(); }

    test::TempDir dir_;
    std::string repo_;
};

TEST_F(CliProject, AnEmptyStoreGetsTheCommandLinesProject) {
    auto id = choose_cli_project(*pool_, args(repo_, false, {"csharp", "cf"}));
    ASSERT_TRUE(id.ok()) << id.error().long_form();
    auto all = projects();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, *id);
    EXPECT_EQ(all[0].name, "Analyzed with CLI");
    EXPECT_EQ(all[0].languages, "csharp,cf");  // command-line order
    EXPECT_EQ(all[0].encoding, "utf8");
    EXPECT_FALSE(all[0].copy_to_local_git);
    EXPECT_FALSE(all[0].is_ssh);
    EXPECT_EQ(all[0].directory_path, repo_);
    std::vector<std::string> rules;
    for (const auto& r : ent::project_ignore_rule::get_all_by_project_id(*pool_, *id).value())
        rules.push_back(r.path);
    std::sort(rules.begin(), rules.end());
    // The test is about which rules were stored, not their order, so both sides are sorted. The
    // wanted list is a copy because sorting works in place.
    auto want = kCliDefaultIgnoreRules;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rules, want);

    // The store now holds the project made above. Another target and copy flag do not match it, so
    // it is replaced and the count stays at 1 instead of growing to 2.
    auto copied = choose_cli_project(*pool_, args((dir_ / "plain").string(), true, {"cf"}));
    ASSERT_TRUE(copied.ok()) << copied.error().long_form();
    ASSERT_EQ(projects().size(), 1u);
    EXPECT_TRUE(projects()[0].copy_to_local_git);
    EXPECT_NE(projects()[0].directory_path, (dir_ / "plain").string());  // the snapshot folder
}

TEST_F(CliProject, TheFirstProjectIsReusedOnlyWhenEveryOptionMatches) {
    // The id is kept because it, not only the name, decides below whether the row was reused.
    const int64_t mine = stored(repo_, false, "java,cf");
    struct Case {
        const char* what;
        std::string target;
        bool copy;
        std::vector<std::string> languages;
        bool reused;
    };
    // Each case changes one thing against the stored java,cf project. Languages compare without
    // regard to order but with regard to number: cf,java matches, cf,java,java has three entries
    // against two and does not. The path is compared as text, so a trailing slash alone makes
    // another target.
    const Case cases[] = {
        {"languages in another order", repo_, false, {"cf", "java"}, true},
        {"a duplicate counts", repo_, false, {"cf", "java", "java"}, false},
        {"a trailing separator differs", repo_ + "/", false, {"cf", "java"}, false},
        {"the copy flag differs", repo_, true, {"cf", "java"}, false},
    };
    for (const Case& c : cases) {
        test::LogCapture logs;
        auto id = choose_cli_project(*pool_, args(c.target, c.copy, c.languages));
        ASSERT_TRUE(id.ok()) << c.what << ": " << id.error().long_form();
        EXPECT_EQ(*id == mine, c.reused) << c.what;
        auto all = projects();
        ASSERT_EQ(all.size(), 1u) << c.what;
        EXPECT_EQ(all[0].name, c.reused ? "mine" : "Analyzed with CLI") << c.what;
        // A replacement stores the target exactly as it was passed, so the trailing slash of the
        // third case must still be there.
        EXPECT_EQ(all[0].original_directory_path, c.reused ? repo_ : c.target) << c.what;
        ASSERT_FALSE(logs.at(log::Level::Info).empty());
        // The chosen project is logged whether it was reused or new. rfind with position 0 can
        // match only at the start, so this is a prefix test.
        EXPECT_EQ(logs.at(log::Level::Info)[0].message.rfind("Project { id: ", 0), 0u);
        if (!c.reused) {
            // Put the user's project back for the next case.
            ASSERT_TRUE(ent::project::delete_all(*pool_).ok());
            // SQLite keeps the highest id handed out in sqlite_sequence even after the rows are
            // deleted. Without this reset the project put back would get a higher id than mine,
            // and the reuse checks of later cases would compare with a stale id.
            exec("UPDATE sqlite_sequence SET seq = 0 WHERE name = 'projects'");
            ASSERT_EQ(stored(repo_, false, "java,cf"), mine);
        }
    }
}

TEST_F(CliProject, AMatchOnTheSecondRowStillReplacesEverything) {
    // The matching project is deliberately stored second: only the first row is considered for
    // reuse, so the match must not be found.
    stored("/elsewhere", false, "cf");
    stored(repo_, false, "cf");
    auto id = choose_cli_project(*pool_, args(repo_, false, {"cf"}));
    ASSERT_TRUE(id.ok());
    auto all = projects();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Analyzed with CLI");
    EXPECT_EQ(count("project_analysis_histories"), 0);  // gone with their projects
    // Both stored projects brought a keep/ rule; a count equal to the defaults shows that those
    // two rules are gone and only the new project's remain.
    EXPECT_EQ(count("project_ignore_rules"), kCliDefaultIgnoreRules.size());
}

TEST_F(CliProject, AFailedRegistrationLeavesTheStoredProjectsInPlace) {
    const int64_t mine = stored(repo_, false, "cf");
    struct Case {
        std::string target;
        bool copy;
        const char* want;
    };
    // Two ways to fail: a folder that does not exist, and one that exists but is no git repository
    // while the copy flag is off. The same plain folder is accepted in the first test, where the
    // flag is on.
    for (const Case& c : {Case{(dir_ / "missing").string(), false, "Failed to read directory"},
                          Case{(dir_ / "plain").string(), false, "Project is not git managed"}}) {
        auto id = choose_cli_project(*pool_, args(c.target, c.copy, {"cf"}));
        ASSERT_FALSE(id.ok()) << c.target;
        EXPECT_EQ(id.error().message(), c.want);
        auto all = projects();
        ASSERT_EQ(all.size(), 1u);
        // The same id, not just one row, is required: a project deleted and registered again would
        // also leave a count of 1.
        EXPECT_EQ(all[0].id, mine);
        EXPECT_EQ(count("project_analysis_histories"), 1);
        EXPECT_EQ(count("project_ignore_rules"), 1);
    }
}

// The run names the project's cache folder after the folder analysed in place: a spelling without
// a folder name is refused with the run's own text before anything is replaced, though it names a
// git repository.
TEST_F(CliProject, ATargetWithoutAFolderNameIsRefusedBeforeAnythingIsReplaced) {
    const int64_t mine = stored(repo_, false, "cf");
    // The folder sub must exist for the spellings through sub/.. to resolve, and it must be a
    // repository itself for the accepted spelling at the end.
    test::git_init(dir_ / "repo" / "sub");
    const std::string nameless[] = {
        repo_ + "/..", repo_ + "/sub/..", repo_ + "/sub/../", repo_ + "/sub/../.", "/", "//", ""};
    for (const std::string& target : nameless) {
        auto id = choose_cli_project(*pool_, args(target, false, {"cf"}));
        ASSERT_FALSE(id.ok()) << target;
        // The text quotes the target as typed, without normalising it; the empty target gives a
        // pair of quotes with nothing between them.
        EXPECT_EQ(id.error().message(), "failed to get stem for \"" + target + "\"");
        auto all = projects();
        ASSERT_EQ(all.size(), 1u) << target;
        EXPECT_EQ(all[0].id, mine);
        EXPECT_EQ(count("project_analysis_histories"), 1) << target;
    }
    // A "." after a name leaves the name: that spelling is registered, replacing the project.
    auto named = choose_cli_project(*pool_, args(repo_ + "/sub/.", false, {"cf"}));
    ASSERT_TRUE(named.ok()) << named.error().long_form();
    EXPECT_EQ(projects().at(0).original_directory_path, repo_ + "/sub/.");
}

TEST_F(CliProject, TheRunGetsTheCommandLinesSettingsAndTheTargetAsGiven) {
    std::vector<project_analysis_handler::RunInputs> runs;
    // Stands in for the analysis: it records the inputs it was handed and fails with a known text,
    // so the test can check both what goes in and that the error comes back out.
    auto run = [&](const project_analysis_handler::RunInputs& in) -> Status {
        runs.push_back(in);
        return Error("Analysis result was error : boom");
    };
    auto events = std::make_shared<NullEmitter>();
    auto a = args(repo_, false, {"cf"});
    a.disable_one_side_mod = true;
    auto done = exec_analysis_impl(*pool_, events, a, run);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "Analysis result was error : boom");  // unchanged
    ASSERT_EQ(runs.size(), 1u);
    const auto& in = runs[0];
    EXPECT_TRUE(in.is_cli);
    EXPECT_FALSE(in.window);
    EXPECT_EQ(in.cli_output_dir_path, (dir_ / "out").string());
    EXPECT_TRUE(in.disable_one_side_mod);
    // From here to the retro span, these are inputs that args() has no part in; they must arrive
    // as off, empty and zero.
    EXPECT_FALSE(in.no_check_commit);
    EXPECT_EQ(in.target_commit_hash, "");
    EXPECT_EQ(in.retro_span_days, 0u);
    EXPECT_EQ(in.app_handle, events);
    EXPECT_EQ(projects().at(0).original_directory_path, repo_);
    EXPECT_EQ(in.project_id, projects().at(0).id);

    // A relative path is another text: a new project that stores it as given.
    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is moved so that the relative path
    // repo finds the repository, and put back before the first assertion that could leave the test
    // early.
    std::filesystem::current_path(dir_.path());
    auto relative = exec_analysis_impl(*pool_, events, args("repo", false, {"cf"}), run);
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(relative.ok());
    // The stored path was absolute, so the text repo does not match it although both name the same
    // folder; the replacement therefore has another id.
    EXPECT_NE(runs.at(1).project_id, runs.at(0).project_id);
    ASSERT_EQ(projects().size(), 1u);
    EXPECT_EQ(projects()[0].original_directory_path, "repo");
    EXPECT_EQ(projects()[0].directory_path, "repo");
}

}  // namespace
}  // namespace tw::lib
