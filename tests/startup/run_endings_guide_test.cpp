// What the window `analysis`, the run's entry and its history row are after each ending of a
// run, played through the real program as the engine guide's table gives it, and the guide's
// rule by which an engine page tells a run that waits for it from one that has ended.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "command/analysis_test_util.h"
#include "engine_page.h"
#include "guide_text.h"
#include "registration_args.h"
#include "running.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdle = "/analysis/analysis-idling";

class RunEndings : public Running {
  protected:
    int64_t register_repo() {
        git_repo_with(repo_, {{"a.c", "int a;\n"}});
        Json answer = call("register_project", local_registration(repo_.string(), "Git"));
        EXPECT_TRUE(answer.contains("ok")) << answer;
        return answer.value("ok", int64_t{-1});
    }
    // The run's history row as the guide's rule finds it: the project's row that has the run's
    // log file; null without one.
    Json run_history(const Json& settings) {
        Json rows = call("get_project_analysis_histories",
                         {{"projectId", settings.value("dbProjectId", int64_t{-1})}})
                        .value("ok", Json::array());
        for (const Json& row : rows)
            if (row["log_filepath"] == settings["logfile"]) return row;
        return Json();
    }
    bool history_says_waiting(const Json& settings) {
        return run_history(settings).value("status", "") == "analyzing";
    }
    // The guide's check of the run's log, for a row that still says "analyzing": the run waits
    // only when its log has the launch banner and no sign of an ending.
    static bool log_says_waiting(EnginePage& page, const Json& settings) {
        const EngineAnswer log =
            page.call("wt_read_file_as_text", {{"fullpath", settings.value("logfile", "")},
                                               {"charEncoding", "utf8"},
                                               {"returnEmptyIfError", false}});
        if (!log.ok) return false;
        const std::string text = log.value.get<std::string>();
        return contains(text, "# Execute Analysis\n") &&
               !contains(text, "# Import Analysis Results\n") &&
               !contains(text, "] wt_exit called\n") && !contains(text, "] wt_abort called\n");
    }

    const fs::path repo_ = box_.root() / "repo";
};

TEST_F(RunEndings, EachEndingLeavesTheWindowEntryAndHistoryTheGuideSays) {
    const auto endings = guide_table("engine-commands.md", "endings");
    ASSERT_EQ(endings.size(), 3u) << "the guide's table of the three endings";
    start();
    const int64_t project = register_repo();
    // Each page works on the runs it sees arrive; the page that attached after a run took over.
    auto engine = std::make_unique<EnginePage>(box_.socket());
    ASSERT_TRUE(engine->attached());
    std::string still_registered;  // a run ended by wt_abort or wt_exit

    for (const auto& row : endings) {
        ASSERT_EQ(row.size(), 5u);
        const std::string ending = code_in(row[0]);
        SCOPED_TRACE(ending);
        EngineScript script;
        script.ending = ending == "wt_completion_analysis" ? EngineEnding::Complete
                        : ending == "wt_abort"             ? EngineEnding::Abort
                        : ending == "wt_exit"              ? EngineEnding::Exit
                                                           : EngineEnding::Silent;
        ASSERT_NE(script.ending, EngineEnding::Silent) << "an ending the program has not";
        script.output = [](const EngineRun& run) { return status_output(run, "repoNotModified"); };
        auto played = std::async(std::launch::async, [&] {
            engine->wait_for_navigation(20s);
            return engine->play(script);
        });
        Json answer = call("start_project_analysis", {{"projectId", project}}, 60s);
        EngineRun run = played.get();
        ASSERT_FALSE(run.failure) << *run.failure;
        EXPECT_EQ(answer.contains("ok"), script.ending != EngineEnding::Abort) << answer;

        // As a page that attaches now finds it.
        auto late = std::make_unique<EnginePage>(box_.socket());
        ASSERT_TRUE(late->attached());
        const bool idle = code_in(row[1]) == kIdle;
        EXPECT_EQ(late->route(), idle ? std::string(kIdle) : run.route) << row[1];
        const bool answers = row[3].rfind("fail", 0) != 0;
        EXPECT_EQ(answers, row[2] == "kept") << "the table contradicts itself";
        const Json id = {{"analysisId", run.analysis_id}};
        EXPECT_EQ(late->call("wt_get_analysis_env", id).ok, answers);
        EXPECT_EQ(late->call("wt_ping", id).ok, answers);
        if (answers) still_registered = run.analysis_id;

        // The rule: the run's history row has ended, whatever the route shows; and while a run
        // still registered imports or fails, its log already says it ended.
        const Json history = run_history(run.env);
        ASSERT_TRUE(history.is_object());
        EXPECT_FALSE(history_says_waiting(run.env)) << history;
        if (answers) {
            EXPECT_FALSE(log_says_waiting(*late, run.env));
        }
        if (contains(row[4], "F-901")) {
            EXPECT_EQ(history["status"], "error");
            EXPECT_EQ(history["error_code"], "F-901");
        } else {
            EXPECT_EQ(history["status"], "repoNotModified");
        }
        engine = std::move(late);
    }
    ASSERT_FALSE(still_registered.empty());

    // A run that waits: it arrives as a navigation and the rule finds its row analyzing.
    const int waiting = send("start_project_analysis", {{"projectId", project}});
    const auto route = engine->wait_for_navigation(20s);
    ASSERT_TRUE(route && run_id_of(*route)) << (route ? *route : "no navigation");
    const std::string run_id = *run_id_of(*route);
    const EngineAnswer settings = engine->call("wt_get_analysis_env", {{"analysisId", run_id}});
    ASSERT_TRUE(settings.ok) << settings.value;
    EXPECT_TRUE(history_says_waiting(settings.value)) << run_history(settings.value);
    EXPECT_TRUE(log_says_waiting(*engine, settings.value));

    // Ending a run that has ended sends the window to its idle page under the waiting run.
    EXPECT_EQ(engine->call("wt_completion_analysis", {{"analysisId", still_registered}}).value,
              nullptr);
    if (engine->route() != kIdle) engine->wait_for_navigation(20s);
    EXPECT_EQ(engine->route(), kIdle);
    engine = std::make_unique<EnginePage>(box_.socket());  // a page that attaches now
    EXPECT_EQ(engine->route(), kIdle);
    EXPECT_TRUE(history_says_waiting(settings.value)) << run_history(settings.value);

    // A page that knows the run still ends it.
    const std::string outdir = settings.value.value("outdir", "");
    const std::string list = filelist_json("repoNotModified", {}, "", kEngineStartedAtMsec);
    EXPECT_TRUE(engine
                    ->call("wt_write_file",
                           {{"fullpath", join_outdir(outdir, "filelist.json")}, {"content", list}})
                    .ok);
    EXPECT_TRUE(engine->call("wt_completion_analysis", {{"analysisId", run_id}}).ok);
    EXPECT_EQ(answer(waiting, 60s), (Json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace tw::test
