/*
 * Checks how the arguments for an analysis run are put together from a handler, its prepared
 * folders and the collected project data. A helper runs these steps in the order they depend on:
 * folders first, then data, then arguments. The tests compare the result with the fixture's
 * project, with the history rows they add, and with an environment variable that building the
 * arguments sets as a side effect.
 */
#include "project_analysis_handler/analysis_args.h"

#include <gtest/gtest.h>

#include "project_analysis_handler/history.h"
#include "run_test_util.h"
#include "util/env.h"

namespace tw::project_analysis_handler {
namespace {

namespace fs = std::filesystem;

class AnalysisArgsTest : public test::RunStepTest {
  protected:
    // Prepares the folders through a copy, so the handler a test passes in stays as the test set
    // it up. A failed build is recorded but does not stop the test, which then goes on with
    // default arguments.
    analysis::AnalysisArgs build(const ProjectAnalysisHandler& h, const std::string& hash = "",
                                 const std::string& branch = "", bool disable = false) {
        ProjectAnalysisHandler prep = h;
        ProjectAnalysisPaths paths = delete_tmp_and_create_project_dirs(prep).value();
        // Kept so that a test can compare the arguments with the folders of this very run.
        paths_ = paths;
        ProjectData data = collect_project_data(h).value();
        auto args = build_analysis_args(h, paths, data, paths.in_dir / ".scanignore", hash, branch,
                                        disable);
        EXPECT_TRUE(args.ok()) << args.error().long_form();
        return args.ok() ? *args : analysis::AnalysisArgs{};
    }

    // Starts from a value that no test expects, so a match later shows that the build replaced it.
    test::ScopedEnv langs_{kExperimentalLangsVar, "from-the-process"};
    ProjectAnalysisPaths paths_;
};

// With no history row added, the history id stays 0 and the indexed database is to be reset.
TEST_F(AnalysisArgsTest, AFirstRunStartsTheEngineAfresh) {
    analysis::AnalysisArgs a = build(handler());
    EXPECT_EQ(a.analysis_id, paths_.analysis_id);
    EXPECT_EQ(a.db_project_id, project_id_);
    EXPECT_EQ(a.db_history_id, 0);
    EXPECT_EQ(a.force_reset_indexed_db, 1u);
    EXPECT_FALSE(a.is_cli);
    EXPECT_EQ(a.cli_output_dir_path, "");
    EXPECT_EQ(a.original_target_path, project_dir_.string());
    EXPECT_EQ(a.target, project_dir_.string());
    EXPECT_EQ(a.outdir, paths_.out_dir.string());
    EXPECT_EQ(a.indir, paths_.in_dir.string());
    EXPECT_EQ(a.logfile, paths_.logfile_path.string());
    EXPECT_EQ(a.default_scanignore_path, (paths_.in_dir / ".scanignore").string());
    EXPECT_EQ(a.char_encoding, "utf8");
    EXPECT_EQ(a.total_filesize_limit, 1000u);
    EXPECT_EQ(a.cpd_notification_threshold, 22u);
    EXPECT_EQ(a.initial_cpd_notification_threshold, 22u);
    EXPECT_EQ(a.cpd_notification_max_cnt, 2000u);
    EXPECT_EQ(a.one_side_mod_notification_threshold, 20u);
    EXPECT_EQ(a.target_commit_hash, "");
    EXPECT_EQ(a.target_commit_branch, "");
    EXPECT_FALSE(a.no_check_commit || a.disable_one_side_mod);
    EXPECT_EQ(env::get(kExperimentalLangsVar), "cs,java");
    // The 2000 seen above is also the struct's own default.
    EXPECT_EQ(analysis::AnalysisArgs{}.cpd_notification_max_cnt, 2000u);
}

TEST_F(AnalysisArgsTest, ALaterRunNamesTheNewestAnalysedHistory) {
    add_history(project_id_, "analyzed", "2024-05-01 10:00:00", "/r/a/out/filelist.json");
    int64_t newest =
        add_history(project_id_, "analyzed", "2024-05-02 10:00:00", "/r/b/out/filelist.json");
    // Newer than both analysed rows, yet it must not be picked, because its status is not
    // "analyzed".
    add_history(project_id_, "error", "2024-05-03 10:00:00");

    ProjectAnalysisHandler h = handler();
    h.is_cli = true;
    h.cli_output_dir_path = "/results";
    h.no_check_commit = true;
    h.days_to_retro = 30;
    h.cnt_to_retro = 4;
    h.retro_span_days = 7;
    ASSERT_TRUE(create_analying_history(h).ok());  // the run's own row never counts

    analysis::AnalysisArgs a = build(h, "0123abcd", "main", true);
    EXPECT_EQ(a.db_history_id, newest);
    EXPECT_NE(a.db_history_id, *h.history_id);
    EXPECT_EQ(a.force_reset_indexed_db, 0u);
    EXPECT_TRUE(a.is_cli);
    EXPECT_EQ(a.cli_output_dir_path, "/results");
    EXPECT_TRUE(a.no_check_commit);
    EXPECT_EQ(a.days_to_retro, 30u);
    EXPECT_EQ(a.cnt_to_retro, 4u);
    EXPECT_EQ(a.retro_span_days, 7u);
    EXPECT_EQ(a.target_commit_hash, "0123abcd");
    EXPECT_EQ(a.target_commit_branch, "main");
    EXPECT_TRUE(a.disable_one_side_mod);
    EXPECT_EQ(a.cpd_notification_max_cnt, 2000u);
}

// The variable belongs to the process and outlives each build; the next build overwrites it
// instead of adding to it, so "cs,java" becomes just "rs".
TEST_F(AnalysisArgsTest, TheLastRunsLanguagesStay) {
    build(handler());
    build(handler(add_project((scope_.dir() / "b").string(), "rs")));
    EXPECT_EQ(env::get(kExperimentalLangsVar), "rs");
    build(handler(add_project((scope_.dir() / "c").string(), "")));
    EXPECT_EQ(env::get(kExperimentalLangsVar), "");
}

// Calls the steps by hand because build() expects success.
TEST_F(AnalysisArgsTest, APathThatIsNotTextFailsAfterSettingTheLanguages) {
    ProjectAnalysisHandler h = handler();
    ProjectAnalysisPaths paths = delete_tmp_and_create_project_dirs(h).value();
    ProjectData data = collect_project_data(h).value();
    // The byte 0xff can never occur in UTF-8, so this path has no text form.
    const fs::path bad = paths.in_dir / "scan\xff.ignore";
    auto args = build_analysis_args(h, paths, data, bad, "", "", false);
    ASSERT_FALSE(args.ok());
    // The message shows the bad byte as U+FFFD, whose UTF-8 bytes are ef bf bd.
    EXPECT_EQ(
        args.error().message(),
        "path " + (paths.in_dir / "scan\xef\xbf\xbd.ignore").string() + " has os specific char");
    // The languages are set before the path is converted, so they change even though the call
    // fails.
    EXPECT_EQ(env::get(kExperimentalLangsVar), "cs,java");
}

}  // namespace
}  // namespace tw::project_analysis_handler
