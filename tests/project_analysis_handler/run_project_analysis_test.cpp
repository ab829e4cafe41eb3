// Whole analysis runs in one process: the run driver launches the engine in the headless shell's
// window `analysis`, where the scripted engine page plays it through the run commands, and
// imports what the page wrote. The steps' own rules have their own tests; these follow a run
// from its start to its end and check what it leaves behind.
#include "project_analysis_handler/run_project_analysis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "analysis/run_watch.h"
#include "engine_host.h"
#include "engine_page.h"
#include "entities/duplicate_code.h"
#include "lib/setup.h"
#include "project_analysis_handler/feedback.h"
#include "project_analysis_handler/history.h"
#include "project_analysis_handler/pinned_file.h"
#include "project_analysis_handler/run_test_util.h"
#include "util/app_manager.h"
#include "util/os_error.h"
#include "util/snapshot_dir.h"

namespace tw::project_analysis_handler {
namespace {

using namespace std::chrono_literals;
using test::EngineEnding;
using test::EngineRun;
using test::EngineScript;
namespace history = entities::project_analysis_history;

class RunTest : public test::RunStepTest {
  protected:
    void SetUp() override {
        RunStepTest::SetUp();
        ASSERT_TRUE(host_.ok());
    }

    // The project folder registered to be copied into its snapshot under the cache folder.
    entities::NewProject copied_project() {
        entities::NewProject p;
        p.name = "copied";
        p.original_directory_path = project_dir_.string();
        p.directory_path = (scope_.dir() / "cache" / "local-git" /
                            *snapshot_dir::snapshot_folder_name(p.original_directory_path))
                               .string();
        p.languages = "cf";
        p.target_type = entities::ProjectTargetTypeEnum::NotGit;
        return p;
    }

    RunInputs inputs() {
        RunInputs in;
        in.app_handle = emitter_;
        in.window = "main";
        in.pool = *pool_;
        in.project_id = project_id_;
        in.host = host_.host;
        in.copy_notice_delay = 0ms;
        return in;
    }

    // Plays `script` on the engine page while the run goes; the run's result and the play.
    std::pair<Status, EngineRun> run(const EngineScript& script, RunInputs in) {
        auto page = std::make_shared<test::EnginePage>(host_.socket());
        EXPECT_TRUE(page->attached());
        auto played = std::async(std::launch::async, [this, page, script] {
            // After an Exit the window still shows the ended run: wait for the next one.
            if (test::run_id_of(page->route())) page->wait_for_navigation(20s);
            EngineRun run = page->play(script);
            // A page that stopped half-way must not leave the run waiting for ever.
            if (run.failure) host_.registry.remove(run.analysis_id);
            return run;
        });
        Status result = run_project_analysis(in);
        return {std::move(result), played.get()};
    }
    std::pair<Status, EngineRun> run(const EngineScript& script) { return run(script, inputs()); }

    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : emitter_->sent()) out.push_back(e.event);
        return out;
    }
    std::optional<test::SentEvent> last_event(const std::string& name) {
        std::optional<test::SentEvent> found;
        for (auto& e : emitter_->sent())
            if (e.event == name) found = std::move(e);
        return found;
    }
    // The row of the latest run, as its updateAnalysis named it.
    entities::ProjectAnalysisHistory run_row() {
        auto update = last_event("updateAnalysis");
        EXPECT_TRUE(update.has_value());
        return update ? history_row(update->payload.get<int64_t>())
                      : entities::ProjectAnalysisHistory{};
    }
    std::filesystem::path in_dir(const EngineRun& played) { return played.env.value("indir", ""); }

    test::EngineHost host_;
};

EngineScript analyzed(std::vector<test::EngineGroup> groups) {
    EngineScript s;
    s.output = [groups](const EngineRun& run) { return test::analyzed_output(run, groups); };
    return s;
}

TEST_F(RunTest, ACompletedRunIsImportedAndEndsWithSuccess) {
    test::EngineGroup changed{.number = 17};
    changed.max_last_mod_at_msec = test::kEngineStartedAtMsec;  // modified in this analysis
    auto [result, played] = run(analyzed({changed, test::EngineGroup{.number = 18}}));
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_FALSE(played.failure) << *played.failure;

    EXPECT_EQ(event_names(), (std::vector<std::string>{"startAnalysis", "updateAnalysis",
                                                       "finishAnalysisOnSuccess"}));
    auto end = last_event("finishAnalysisOnSuccess");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, "from");
    EXPECT_EQ(end->label, "main");
    EXPECT_EQ(end->payload,
              (Json{{"analysis_status", "analyzed"}, {"new_cnt", 0}, {"mod_cnt", 1}}));

    auto row = run_row();
    EXPECT_EQ(row.status, "analyzed");
    EXPECT_EQ(last_event("updateAnalysis")->payload, Json(row.id));
    auto group = entities::duplicate_code::get_one_by_tw_id(*pool_, "17-L");
    ASSERT_TRUE(group.ok()) << group.error().message();
    EXPECT_EQ(group->project_id, project_id_);

    // The engine saw the run's settings, and its feedback inputs are gone afterwards.
    EXPECT_EQ(played.env.value("originalTargetPath", ""), project_dir_.string());
    EXPECT_FALSE(std::filesystem::exists(in_dir(played)));

    // The import is announced and closed by three records in a row.
    auto info = logs_.messages_at(log::Level::Info);
    auto at = std::find(info.begin(), info.end(), "Analysis result was completed start importing");
    ASSERT_NE(at, info.end());
    auto completed = std::find(at, info.end(), "Analyze and Import Completed");
    ASSERT_NE(completed, info.end());
    EXPECT_EQ(*(completed - 1), "");
}

// How the engine's ending decides the run's end: an Exit of any text imports, an abort and a
// closed channel fail with their texts, marked in the history row.
TEST_F(RunTest, TheEnginesEndingDecidesTheRunsEnd) {
    struct Case {
        EngineEnding ending;
        std::string message;
        bool unregister;  // the host drops the run without a signal
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {EngineEnding::Exit, "usage: engine [options]", false, ""},
             {EngineEnding::Abort, "engine crashed", false,
              "Analysis result was error : engine crashed"},
             {EngineEnding::Silent, "", true,
              "Could not get analysis result : receiving on a closed channel"},
         }) {
        SCOPED_TRACE(c.error);
        EngineScript script = analyzed({test::EngineGroup{.number = 3}});
        script.ending = c.ending;
        script.message = c.message;
        if (c.unregister) {
            auto output = script.output;
            script.output = [this, output](const EngineRun& run) {
                host_.registry.remove(run.analysis_id);
                return output(run);
            };
        }
        auto [result, played] = run(script);
        auto row = run_row();
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(row.status, "analyzed");
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), c.error);
            EXPECT_EQ(row.status, "error");
            EXPECT_EQ(row.error_code, "F-901");
            EXPECT_EQ(row.error_message, c.error);
            EXPECT_EQ(last_event("finishAnalysisOnError")->payload, Json(c.error));
        }
        EXPECT_FALSE(std::filesystem::exists(in_dir(played)));
    }
}

// A window that stops giving life signs is closed by the watchdog, and the run ends.
TEST_F(RunTest, ASilentEngineIsEndedByTheWatchdog) {
    analysis::RunWatch watch{host_.registry};
    app_manager::AppManager manager;
    app_manager::WatchdogOptions options = tw::watchdog_options();
    options.period = 20ms;
    options.registry = &watch;
    ASSERT_TRUE(manager.setup(host_.app, host_.pool.get_executor(), options).ok());

    EngineScript script;
    script.ending = EngineEnding::Silent;
    script.output = [this](const EngineRun&) {
        host_.clock.set(host_.clock.now() + 601s);  // ten minutes without a life sign
        return std::vector<test::EngineFile>{};
    };
    auto [result, played] = run(script);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Analysis result was error : NO PING FOR LONG TIME");
    EXPECT_EQ(run_row().error_message, "Analysis result was error : NO PING FOR LONG TIME");
    EXPECT_TRUE(manager.shutdown().ok());
}

// The user's watched group goes to the engine in `in/bookmarked` on the next run, and the
// engine's answer keeps it watched.
TEST_F(RunTest, AWatchedGroupReachesTheNextRunAndStaysWatched) {
    ASSERT_TRUE(run(analyzed({test::EngineGroup{.number = 17}})).first.ok());
    const int64_t first_row = run_row().id;
    auto group = entities::duplicate_code::get_one_by_tw_id(*pool_, "17-L").value();
    ASSERT_TRUE(entities::duplicate_code::toggle_watched(*pool_, group.id).ok());

    std::vector<std::string> bookmarked;
    EngineScript script;
    script.output = [&bookmarked](const EngineRun& run) {
        for (const auto& e :
             std::filesystem::directory_iterator(run.env.value("indir", "") + "/bookmarked"))
            bookmarked.push_back(e.path().filename().string());
        test::EngineGroup g{.number = 17};
        g.bookmarked = !bookmarked.empty();
        return test::analyzed_output(run, {g});
    };
    auto [result, played] = run(script);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(bookmarked, std::vector<std::string>{
                              std::filesystem::path(group.json_filepath).filename().string()});
    EXPECT_TRUE(entities::duplicate_code::get_one_by_tw_id(*pool_, "17-L")->watched);
    EXPECT_EQ(played.env.value("dbHistoryId", int64_t(0)), first_row);  // the earlier result
}

TEST_F(RunTest, FailuresBeforeTheLaunchEndTheRunWithTheirTexts) {
    {  // no such project: nothing is prepared
        RunInputs in = inputs();
        in.project_id = 999;
        Status s = run_project_analysis(in);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "failed to handler.get_project");
        EXPECT_EQ(event_names(),
                  (std::vector<std::string>{"startAnalysis", "finishAnalysisOnError"}));
    }
    {  // the target folder is gone: the row is marked, `in` stays for the next clean-up
        std::filesystem::remove_all(project_dir_);
        Status s = run_project_analysis(inputs());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), kTargetDirGone);
        EXPECT_EQ(run_row().error_message, kTargetDirGone);
        std::filesystem::create_directories(project_dir_);
    }
    {  // another row analyzing, whoever wrote it: refused, no row of its own, the other as it was
        const int64_t other = add_history(add_project("/elsewhere"), "analyzing");
        const int64_t before = count("project_analysis_histories");
        Status s = run_project_analysis(inputs());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), kOtherAnalysisRunning);
        EXPECT_EQ(last_event("finishAnalysisOnError")->payload, Json(kOtherAnalysisRunning));
        EXPECT_EQ(count("project_analysis_histories"), before);
        auto left = history_row(other);
        EXPECT_EQ(left.status, "analyzing");
        EXPECT_FALSE(left.error_message.has_value());
    }
}

// A copied project announces the copy to every window, sets up its snapshot repository and
// refreshes it; a refresh that fails (here: too little free disk) ends the run with the folder's
// name, the cause going to the log.
TEST_F(RunTest, ACopiedProjectsFailedRefreshEndsTheRunWithTheSnapshotFolder) {
    entities::NewProject p = copied_project();
    RunInputs in = inputs();
    in.project_id = entities::project::create(*pool_, p).value();
    in.snapshot.list_disks = [] {
        return std::vector<disk::Disk>{{"/dev/x", "ext4", "/", disk::DiskKind::SSD, false,
                                        uint64_t{1} << 40, uint64_t{1} << 30}};
    };

    Status s = run_project_analysis(in);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "failed to git_add_commit. " + p.directory_path);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(p.directory_path) / ".git"));
    auto logged = logs_.find(log::Level::Error, "failed to git_add_commit. ");
    ASSERT_EQ(logged.size(), 2u);  // the cause in long form, then the run's own text
    EXPECT_NE(logged[0].find("20GB or more free disk space required"), std::string::npos);
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"startAnalysis", "updateAnalysis", "notifyAnalysisProgress",
                                        "finishAnalysisOnError"}));
    EXPECT_EQ(last_event("notifyAnalysisProgress")->how, "all");
}

// Once the runs are ended (the event loop is over), a copied project's run stops its refresh
// and fails as a run woken in its wait does: the ending's text, the row "error", no `in` folder,
// and the snapshot's HEAD as it was.
TEST_F(RunTest, ACopiedProjectsRunStopsItsRefreshOnceTheRunsAreEnded) {
    entities::NewProject p = copied_project();
    test::write_file(project_dir_ / "a.c", "int a;");
    RunInputs in = inputs();
    in.project_id = entities::project::create(*pool_, p).value();
    host_.registry.end_all_runs("the analysis window was closed");

    Status s = run_project_analysis(in);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Analysis result was error : the analysis window was closed");
    EXPECT_EQ(run_row().status, "error");
    EXPECT_FALSE(logs_.find(log::Level::Error, "the copy was stopped").empty());
    EXPECT_EQ(test::run_shell("git -C '" + p.directory_path + "' log --format=%s").output,
              "Initial commit\n");
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(scope_.dir().path(), ec), end;
         !ec && it != end; it.increment(ec))
        EXPECT_NE(it->path().filename(), "in") << it->path();
}

// The feedback folder goes after every ending of the engine; when it cannot be removed, that
// failure is reported after whatever the run already reported and becomes the run's result, also
// after a good import.
TEST_F(RunTest, AnInFolderThatCannotBeRemovedFailsTheRunWhateverItsEnding) {
    const std::string pinned_text =
        "Could not delete feedback files : " + os_error_text(geteuid() == 0 ? EPERM : EACCES);
    const std::string lost_text = "Could not delete feedback files : " + os_error_text(ENOENT);
    struct Case {
        std::string name;
        EngineScript script;
        bool lost;                  // the engine removes the folder itself instead
        std::vector<Json> reports;  // the end events' payloads, in order
        bool row_kept;              // the import left the run's row
    };
    EngineScript skipped;
    skipped.output = [](const EngineRun& r) {
        return test::status_output(r, "commitHashNotChanged");
    };
    EngineScript aborted = analyzed({});
    aborted.ending = EngineEnding::Abort;
    aborted.message = "lexer crashed";
    const Json success = {{"analysis_status", "analyzed"}, {"new_cnt", 0}, {"mod_cnt", 0}};
    const std::vector<Case> cases = {
        {"imported",
         analyzed({test::EngineGroup{.number = 5}}),
         false,
         {success, Json(pinned_text)},
         true},
        {"skipped", skipped, false, {Json("commitHashNotChanged"), Json(pinned_text)}, false},
        {"aborted",
         aborted,
         false,
         {Json("Analysis result was error : lexer crashed"), Json(pinned_text)},
         true},
        {"lost",
         analyzed({test::EngineGroup{.number = 6}}),
         true,
         {success, Json(lost_text)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& text = c.reports.back().get<std::string>();
        emitter_->clear();
        const int64_t rows_before = count("project_analysis_histories");
        const size_t logged_before = logs_.find(log::Level::Error, text).size();
        std::optional<test::PinnedFile> pin;
        EngineScript script = c.script;
        script.output = [&pin, &c, output = c.script.output](const EngineRun& run) {
            const std::filesystem::path in = run.env.value("indir", "");
            if (c.lost)
                std::filesystem::remove_all(in);
            else
                pin.emplace(in / "pinned");
            return output(run);
        };
        auto [result, played] = run(script);
        if (pin && !pin->pinned())
            GTEST_SKIP() << "this file system cannot keep a file from removal";
        pin.reset();

        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), text);
        std::vector<Json> reports;
        for (const auto& e : emitter_->sent())
            if (e.event.starts_with("finishAnalysis")) reports.push_back(e.payload);
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(logs_.find(log::Level::Error, text).size(), logged_before + 1);
        if (c.row_kept) {
            auto row = run_row();
            EXPECT_EQ(row.status, "error");
            EXPECT_EQ(row.error_code, "F-901");
            EXPECT_EQ(row.error_message, text);
        } else {
            EXPECT_EQ(count("project_analysis_histories"), rows_before);
        }
    }
}

}  // namespace
}  // namespace tw::project_analysis_handler
