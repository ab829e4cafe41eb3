/*
 * Runs delete_tmp_and_create_project_dirs on real folders and checks the layout it builds, which
 * older run folders it removes and how it fails. Most tests prepare several runs of one project
 * and compare the names left in tmp with the analysis ids they expect. Two pieces of state decide
 * what survives: the history rows, which the tests insert directly, and the run_folder_in_use
 * handle held by the returned paths. A test has to reset that handle before the folder can go. The
 * last test registers a run's log file and writes through it.
 */
#include "project_analysis_handler/run_workspace.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "project_analysis_handler/workspace.h"
#include "run_test_util.h"
#include "util/log_util.h"

namespace tw::project_analysis_handler {
namespace {

namespace fs = std::filesystem;

// Lists the direct children by name alone. Comparing whole sets makes the directory order
// irrelevant and lets one unexpected entry fail a test. A missing dir throws.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class RunWorkspaceTest : public test::RunStepTest {
  protected:
    // A failure is recorded and empty paths are returned, so the test goes on without
    // dereferencing an error. The streamed error() is evaluated just when the check fails. The
    // handler is taken by value, so the caller's object stays as it was.
    ProjectAnalysisPaths prepare(ProjectAnalysisHandler h) {
        auto paths = delete_tmp_and_create_project_dirs(h);
        EXPECT_TRUE(paths.ok()) << paths.error().long_form();
        return paths.ok() ? *paths : ProjectAnalysisPaths{};
    }
    ProjectAnalysisPaths prepare() { return prepare(handler()); }

    // Marks a prepared run as the project's newest analysed one, as the import does, and ends it.
    void mark_analysed(ProjectAnalysisPaths& run, const std::string& analyzed_at) {
        test::write_file(run.out_dir / "filelist.json", "{}");
        // The json path ties the row to the run: it has the form
        // tmp/<analysis_id>/out/filelist.json, and the folder to keep is found from it.
        add_history(project_id_, "analyzed", analyzed_at, (run.out_dir / "filelist.json").string());
        // With the handle still held, the folder would be kept for being in use, and the tests
        // could not tell whether the history row had kept it.
        run.run_folder_in_use.reset();
    }
};

TEST_F(RunWorkspaceTest, FirstRunMakesTheFoldersAndAnIdFromOneStamp) {
    // The stamp is expected in UTC whatever the machine's zone. 1735787045 seconds is 2025-01-02
    // 03:04:05 UTC, and 6007000 nanoseconds pad to the nine digits 006007000.
    test::ScopedEnv tz("TZ", "UTC");
    FixedClock clock(TimePoint(std::chrono::seconds(1735787045)) +
                     std::chrono::nanoseconds(6007000));
    ProjectAnalysisHandler h = handler();
    h.clock = &clock;
    ProjectAnalysisPaths p = prepare(h);

    const fs::path data_dir = get_project_cache_dir(scope_.cache(), project_dir_).value();
    EXPECT_EQ(p.data_dir, data_dir);
    // Checked on the string because data_dir ends in a separator; joining "tmp" to it adds no
    // second one.
    EXPECT_EQ(p.data_dir.string().back(), '/');
    // 26 characters of stamp and underscores (8+1+6+1+9+1) plus 36 of the UUID make 62. A shorter
    // id stops the test here, before substr(26) could throw.
    ASSERT_EQ(p.analysis_id.size(), 62u);
    EXPECT_EQ(p.analysis_id.substr(0, 26), "20250102_030405_006007000_");
    // The fixed 4 and the [89ab] are the version and variant digits of a version 4 UUID.
    EXPECT_TRUE(std::regex_match(
        p.analysis_id.substr(26),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << p.analysis_id;

    const fs::path tmp = data_dir / "tmp";
    const fs::path run = tmp / p.analysis_id;
    EXPECT_EQ(p._tmp_dir, tmp);
    EXPECT_EQ(p.out_dir, run / "out");
    EXPECT_EQ(p.in_dir, run / "in");
    EXPECT_EQ(p.bookmarked_dir, run / "in" / "bookmarked");
    EXPECT_EQ(p.deleted_dir, run / "in" / "deleted");
    EXPECT_EQ(p.previous_out_dir, run / "in" / "previous_out");
    // The log name carries the stamp without the UUID, and the log folder lies beside tmp, so
    // emptying tmp does not touch it.
    EXPECT_EQ(p.logfile_path, data_dir / "log" / "log-20250102_030405_006007000.txt");
    for (const auto& dir : {p.out_dir, p.bookmarked_dir, p.deleted_dir, p.previous_out_dir})
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(entries(tmp), std::set<std::string>{p.analysis_id});
    EXPECT_EQ(entries(run / "in"),
              (std::set<std::string>{"bookmarked", "deleted", "previous_out"}));
    // Preparing a run makes the log's path known but does not create the file.
    EXPECT_FALSE(fs::exists(p.logfile_path));

    // The first run finds no tmp to remove; it says so and goes on.
    EXPECT_EQ(logs_.find(log::Level::Info, "failed to remove tmp directory. "),
              std::vector<std::string>{"failed to remove tmp directory. No such file or directory "
                                       "(os error 2) \"" +
                                       tmp.string() + "\""});
    auto debug = logs_.find(log::Level::Info, "ProjectAnalysisPaths { analysis_id: \"");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find(", logfile_path: \"" + p.logfile_path.string() + "\" }"),
              std::string::npos)
        << debug[0];
}

TEST_F(RunWorkspaceTest, TwoRunsInOneSecondGetTwoIds) {
    // With the clock standing still the first 25 characters, the whole stamp, are equal, so the
    // UUID alone tells the two ids apart.
    FixedClock clock(TimePoint(std::chrono::seconds(1735787045)));
    ProjectAnalysisHandler h = handler();
    h.clock = &clock;
    ProjectAnalysisPaths a = prepare(h);
    ProjectAnalysisPaths b = prepare(h);
    EXPECT_NE(a.analysis_id, b.analysis_id);
    EXPECT_EQ(a.analysis_id.substr(0, 25), b.analysis_id.substr(0, 25));
}

TEST_F(RunWorkspaceTest, SpellingsOfOneFolderShareTheProjectCacheFolder) {
    const std::string dir = project_dir_.string();
    const auto same = {dir + "/", project_dir_.parent_path().string() + "/./demo",
                       project_dir_.parent_path().string() + "//demo"};
    const fs::path expected = prepare().data_dir;
    // Each spelling is a project row with its own id, so the shared folder shows that the cache
    // folder follows from the normalized path and not from the id or the raw text.
    for (const std::string& spelling : same)
        EXPECT_EQ(prepare(handler(add_project(spelling))).data_dir, expected) << spelling;
}

TEST_F(RunWorkspaceTest, EmptyingTmpKeepsOnlyTheNewestAnalysedRun) {
    ProjectAnalysisPaths older = prepare();
    mark_analysed(older, "2024-01-01 10:00:00");
    // At this point the older run is still the newest analysed one, so it survives this call and
    // goes with the third prepare.
    ProjectAnalysisPaths newer = prepare();
    mark_analysed(newer, "2024-01-02 10:00:00");
    test::write_file(newer._tmp_dir / "stray" / "file.txt", "x");
    // A later row that did not end "analyzed" does not count.
    add_history(project_id_, "error", "2024-01-03 10:00:00", "/elsewhere/out/filelist.json");

    ProjectAnalysisPaths next = prepare();
    EXPECT_EQ(entries(next._tmp_dir), (std::set<std::string>{newer.analysis_id, next.analysis_id}));
    EXPECT_EQ(test::read_file(newer.out_dir / "filelist.json"), "{}");
}

TEST_F(RunWorkspaceTest, AnAnalysedRunOutsideThisTmpKeepsNothing) {
    ProjectAnalysisPaths first = prepare();
    first.run_folder_in_use.reset();
    // The path contains the right analysis id but lies under another folder. The handle is already
    // released, so a match on the id alone would wrongly keep the first run.
    add_history(project_id_, "analyzed", "2024-01-02 10:00:00",
                (scope_.dir() / "other" / first.analysis_id / "out" / "filelist.json").string());
    ProjectAnalysisPaths next = prepare();
    EXPECT_EQ(entries(next._tmp_dir), std::set<std::string>{next.analysis_id});
}

TEST_F(RunWorkspaceTest, TmpIsLeftAloneWhileTheProjectIsAnalyzing) {
    ProjectAnalysisPaths running = prepare();
    test::write_file(running.in_dir / ".scanignore", "*.gen");
    add_history(project_id_, "analyzing");

    ProjectAnalysisPaths next = prepare();
    EXPECT_EQ(entries(next._tmp_dir),
              (std::set<std::string>{running.analysis_id, next.analysis_id}));
    EXPECT_EQ(test::read_file(running.in_dir / ".scanignore"), "*.gen");
    // The running run still holds its handle, which would keep its folder anyway; this record
    // shows that tmp was skipped because of the "analyzing" row.
    EXPECT_EQ(logs_.find(log::Level::Info, "tmp directory is kept").size(), 1u);
}

// Two runs started together both empty `tmp` before either has its history row: the second
// must not take the first's folder away; once a run is over, its folder goes with the next run.
TEST_F(RunWorkspaceTest, TheFolderOfARunStillGoingIsKept) {
    ProjectAnalysisPaths first = prepare();
    ProjectAnalysisPaths copy = first;  // the run hands copies to its steps
    ProjectAnalysisPaths second = prepare();
    EXPECT_TRUE(fs::is_directory(first.in_dir));
    EXPECT_EQ(entries(second._tmp_dir),
              (std::set<std::string>{first.analysis_id, second.analysis_id}));

    first.run_folder_in_use.reset();
    second.run_folder_in_use.reset();
    // The paths returned here are a temporary whose handle goes at the end of the statement, so
    // the folder of this run is free to be removed by the third one.
    EXPECT_EQ(entries(prepare()._tmp_dir).count(first.analysis_id), 1u);  // a copy holds it
    copy.run_folder_in_use.reset();
    ProjectAnalysisPaths third = prepare();
    EXPECT_EQ(entries(third._tmp_dir), std::set<std::string>{third.analysis_id});
}

TEST_F(RunWorkspaceTest, FailuresNameTheirCause) {
    ProjectAnalysisHandler no_pool = handler();
    no_pool.pool.reset();
    EXPECT_EQ(delete_tmp_and_create_project_dirs(no_pool).error().message(),
              "self.pool is None when executing delete_tmp_and_create_project_dirs");

    ProjectAnalysisHandler missing = handler(9999);
    // The lookup error for an id without a row comes through as it is, with no text put around it.
    EXPECT_EQ(delete_tmp_and_create_project_dirs(missing).error().message(), db::kNotFound);

    // The root folder has no last component from which a cache folder name could be made.
    ProjectAnalysisHandler root = handler(add_project("/"));
    EXPECT_EQ(delete_tmp_and_create_project_dirs(root).error().message(),
              "failed to get stem for \"/\"");

    // A file where the log folder must be.
    const fs::path data_dir = get_project_cache_dir(scope_.cache(), project_dir_).value();
    test::write_file(data_dir / "log", "not a folder");
    ProjectAnalysisHandler h = handler();
    auto failed = delete_tmp_and_create_project_dirs(h);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              "Could not create dir \"" + (data_dir / "log").string() + "\"");
    // The outer text names the folder and the second entry is the underlying cause.
    EXPECT_EQ(failed.error().chain().size(), 2u);
}

TEST_F(RunWorkspaceTest, TheRunLogReceivesRecordsWhileRegistered) {
    // Removes the installed logger before setup_logger puts the one under test in place.
    log::uninstall();
    log_util::LoggerConfig config;
    config.outputs = {log_util::LogOutput::LogDir};
    ASSERT_TRUE(log_util::setup_logger(config, {scope_.dir() / "logs", "Twinscope", {}}).ok());

    ProjectAnalysisPaths p = prepare();
    ProjectAnalysisHandler h = handler();
    set_analysis_log_file(h, p.logfile_path.string());
    set_analysis_log_file(h, p.logfile_path.string());  // registering again changes nothing
    EXPECT_EQ(h.log_file, p.logfile_path.string());
    TW_LOG_INFO(kRunLogTarget, "inside the run");
    // The path is the key: the record logged after this call must not reach the file.
    log_util::clear_log_proxy(p.logfile_path);
    TW_LOG_INFO(kRunLogTarget, "after the run");
    log::uninstall();

    std::string text = test::read_file(p.logfile_path);
    EXPECT_NE(text.find("] inside the run\n"), std::string::npos) << text;
    // The first and the last occurrence are the same one, so registering the file twice did not
    // write the record twice.
    EXPECT_EQ(text.find("inside the run"), text.rfind("inside the run")) << text;
    EXPECT_EQ(text.find("after the run"), std::string::npos) << text;
}

}  // namespace
}  // namespace tw::project_analysis_handler
