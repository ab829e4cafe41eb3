/*
 * Exercises the life of an analysis history row: the check and insert that let a single run be
 * analyzing, the failure path that marks the row, logs and tells the window, and the events sent
 * at start and end. The tests drive free functions on a ProjectAnalysisHandler, which carries the
 * pool, the clock, the emitter and, once the insert succeeds, the history_id that later steps rely
 * on. Outcomes are read back from the database, the recorded events and the captured log. Creation
 * has to come before anything that marks or announces the row.
 */
#include "project_analysis_handler/history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "database/database.h"
#include "run_test_util.h"
#include "util/log_util.h"

namespace tw::project_analysis_handler {
namespace {

using entities::ProjectAnalysisHistory;

class HistoryTest : public test::RunStepTest {
  protected:
    int64_t count_status(const std::string& status) {
        auto conn = pool_->acquire();
        return (*conn.value())
            .fetch_one<int64_t>(
                "SELECT COUNT(*) AS n FROM project_analysis_histories WHERE status = ?", {status},
                [](const db::Row& r) { return r.i64("n"); })
            .value();
    }
};

TEST_F(HistoryTest, CheckRefusesWhileAnyProjectIsAnalyzing) {
    ProjectAnalysisHandler h = handler();
    EXPECT_TRUE(check_analying_history(h).ok());

    // A row written by anyone, a run of this process or one that ended mid-way, refuses both
    // the check and the insert, and stays as it was.
    const int64_t other = add_history(add_project("/elsewhere"), "analyzing");
    auto refused = check_analying_history(h);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Canceled due to exist other analying history.");
    EXPECT_EQ(create_analying_history(h).error().message(),
              "Canceled due to exist other analying history.");
    // A refused insert must leave the id empty, because the failure path uses it to find the row
    // to mark; an id here would let this run overwrite the other run's row.
    EXPECT_FALSE(h.history_id.has_value());
    auto left = history_row(other);
    EXPECT_EQ(left.status, "analyzing");
    EXPECT_FALSE(left.error_code.has_value());
    EXPECT_EQ(count_status("analyzing"), 1);

    // The other run's row is still analyzing at this point, so getting the pool message instead of
    // the refusal shows that the pool is tested before any query.
    h.pool.reset();
    EXPECT_EQ(check_analying_history(h).error().message(),
              "self.pool is None when executing check_analying_history");
    EXPECT_EQ(create_analying_history(h).error().message(),
              "self.pool is None when executing create_analying_history");
}

TEST_F(HistoryTest, CheckReportsAFailedQueryInLongForm) {
    ProjectAnalysisHandler h = handler();
    exec("ALTER TABLE project_analysis_histories RENAME TO moved_away");
    auto failed = check_analying_history(h);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message().rfind("Could not get analyzing data: ", 0), 0u);
    EXPECT_NE(failed.error().message().find("no such table"), std::string::npos)
        << failed.error().message();
}

TEST_F(HistoryTest, CreateInsertsTheAnalyzingRowAndAnnouncesItsId) {
    FixedClock clock(test::local_time(2024, 5, 1, 10, 0, 0));
    ProjectAnalysisHandler h = handler();
    h.clock = &clock;
    h.log_file = "/cache/projects/demo-1/log/log-x.txt";
    ASSERT_TRUE(create_analying_history(h).ok());
    ASSERT_TRUE(h.history_id.has_value());
    emit_update_analysis(h);

    ProjectAnalysisHistory row = history_row(*h.history_id);
    EXPECT_EQ(row.project_id, project_id_);
    EXPECT_EQ(row.status, "analyzing");
    EXPECT_EQ(row.log_filepath, "/cache/projects/demo-1/log/log-x.txt");
    EXPECT_EQ(row.version, TWINSCOPE_VERSION);
    EXPECT_EQ(row.created_at, "2024-05-01 10:00:00");
    EXPECT_EQ(row.updated_at, row.created_at);
    EXPECT_EQ(row.start_at, row.created_at);
    EXPECT_FALSE(row.analyzed_at || row.error_code || row.json_filepath);

    auto sent = emitter_->sent();
    // One event after both calls means that the insert itself sends nothing; the explicit
    // announcement does, and it needs the id the insert stored.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].how, "from");
    EXPECT_EQ(sent[0].label, "main");
    EXPECT_EQ(sent[0].event, "updateAnalysis");
    EXPECT_EQ(sent[0].payload, Json(*h.history_id));

    // A second run is refused by the insert itself, even without the check before it.
    ProjectAnalysisHandler second = handler();
    EXPECT_EQ(create_analying_history(second).error().message(),
              "Canceled due to exist other analying history.");
    EXPECT_FALSE(second.history_id);
}

TEST_F(HistoryTest, RunsStartingTogetherGetExactlyOneRow) {
    constexpr int kRuns = 8;
    // The program's own pool settings: waiting writers get the usual busy time-out.
    db::DbPool pool = db::create_sqlite_pool(db::PoolOptions{}).value();
    // handlers and results both reach their final size before a thread starts. The threads hold
    // references into them, and each writes only its own slot, so no lock is needed and no
    // reallocation may happen later.
    std::vector<ProjectAnalysisHandler> handlers;
    for (int i = 0; i < kRuns; ++i) {
        handlers.push_back(handler(add_project("/p" + std::to_string(i))));
        handlers.back().pool = pool;
    }
    std::vector<Status> results(kRuns);
    // Holds the threads until all eight have arrived, so that several can pass the check before
    // the first insert. The index is captured by value because the loop variable changes while the
    // threads run.
    std::barrier start(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            Status checked = check_analying_history(handlers[i]);
            // The check alone can't decide the race: two runs may both find no analyzing row. The
            // insert has to refuse by itself, and its result replaces the check's.
            results[i] = checked.ok() ? create_analying_history(handlers[i]) : checked;
        });
    }
    for (auto& t : threads) t.join();

    int created = 0;
    for (int i = 0; i < kRuns; ++i) {
        if (results[i].ok()) {
            ++created;
            EXPECT_TRUE(handlers[i].history_id);
        } else {
            // A loser may be stopped at the check or at the insert, and both give this text. A
            // lock or busy error from the database would fail the comparison.
            EXPECT_EQ(results[i].error().message(),
                      "Canceled due to exist other analying history.");
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(count_status("analyzing"), 1);
}

TEST_F(HistoryTest, FailureMarksTheRowAndTellsTheWindow) {
    FixedClock clock(test::local_time(2024, 5, 1, 10, 0, 0));
    ProjectAnalysisHandler h = handler();
    h.clock = &clock;
    ASSERT_TRUE(create_analying_history(h).ok());
    // Moves the failure to 10:05 so that the stamps set by the failure, updated_at and
    // analyzed_at, can be told from created_at and start_at, which stay at 10:00.
    clock.advance(std::chrono::minutes(5));

    Error e = finish_analysis_on_error(h, "Could not put feedback files : boom");
    EXPECT_EQ(e.chain(), std::vector<std::string>{"Could not put feedback files : boom"});

    ProjectAnalysisHistory row = history_row(*h.history_id);
    EXPECT_EQ(row.status, "error");
    EXPECT_EQ(row.error_code, "F-901");
    EXPECT_EQ(row.error_message, "Could not put feedback files : boom");
    EXPECT_EQ(row.updated_at, "2024-05-01 10:05:00");
    EXPECT_EQ(row.analyzed_at, row.updated_at);
    EXPECT_EQ(row.created_at, "2024-05-01 10:00:00");
    EXPECT_EQ(row.start_at, row.created_at);
    EXPECT_FALSE(row.json_filepath);

    EXPECT_EQ(logs_.find(log::Level::Error, "Could not put feedback files : boom").size(), 1u);
    auto sent = emitter_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "finishAnalysisOnError");
    EXPECT_EQ(sent[0].payload, Json("Could not put feedback files : boom"));
}

TEST_F(HistoryTest, FailureBeforeTheRowTouchesNoRowAndCliSendsNothing) {
    int64_t other = add_history(add_project("/elsewhere"), "analyzing");
    // This run never got a row, so its history_id is empty. The failure must then leave the other
    // project's analyzing row alone rather than mark whichever row is in progress.
    ProjectAnalysisHandler cli = handler(project_id_, std::nullopt);
    cli.is_cli = true;
    Error e = finish_analysis_on_error(cli, "Canceled due to exist other analying history.");
    EXPECT_EQ(e.message(), "Canceled due to exist other analying history.");
    EXPECT_EQ(history_row(other).status, "analyzing");
    EXPECT_TRUE(emitter_->sent().empty());
}

TEST_F(HistoryTest, ARowThatCannotBeMarkedIsLogged) {
    ProjectAnalysisHandler h = handler();
    ASSERT_TRUE(create_analying_history(h).ok());
    // The trigger aborts updates only, so the row can still be read afterwards while marking it
    // fails.
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON project_analysis_histories "
        "BEGIN SELECT RAISE(ABORT, 'updates refused'); END");

    Error e = finish_analysis_on_error(h, "Import analysis result : bad");
    EXPECT_EQ(e.message(), "Import analysis result : bad");
    EXPECT_EQ(history_row(*h.history_id).status, "analyzing");
    auto logged = logs_.find(log::Level::Error, "failed to mark analysis history ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(std::to_string(*h.history_id)), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("updates refused"), std::string::npos) << logged[0];
    // The window still gets the original failure, once; the trouble with marking the row goes to
    // the log and doesn't replace it.
    ASSERT_EQ(emitter_->sent().size(), 1u);
    EXPECT_EQ(emitter_->sent()[0].payload, Json("Import analysis result : bad"));
}

TEST_F(HistoryTest, TheRunLogEndsWithTheFailure) {
    log::uninstall();
    log_util::LoggerConfig config;
    config.outputs = {log_util::LogOutput::LogDir};
    ASSERT_TRUE(log_util::setup_logger(config, {scope_.dir() / "logs", "Twinscope", {}}).ok());
    const auto run_log = scope_.dir() / "run.txt";
    ProjectAnalysisHandler h = handler();
    h.log_file = run_log.string();
    log_util::set_log_proxy(run_log);

    (void)finish_analysis_on_error(h, "Canceled due to exist other analying history.");
    // Goes to the same target as the failure, so its absence from the file shows that the failure
    // path ended the run log after writing its message.
    TW_LOG_INFO(kRunLogTarget, "after the failure");
    log::uninstall();

    std::string text = test::read_file(run_log);
    EXPECT_NE(text.find("[ERROR][twinscope::project_analysis_handler]"), std::string::npos);
    EXPECT_TRUE(text.ends_with("] Canceled due to exist other analying history.\n")) << text;
    EXPECT_EQ(text.find("after the failure"), std::string::npos);
}

TEST_F(HistoryTest, TheEndEventFollowsTheFinalStatus) {
    struct Case {
        std::string status;
        std::string event;
        Json payload;
    };
    const events::ImportResult analysed{"analyzed", 3, 1};
    const events::ImportResult unchanged{"repoNotModified", 0, 0};
    // Matching is exact and case-sensitive: "Analyzed" falls through to the error event with the
    // payload "unknown", while "error" keeps its own name. Both success statuses send the whole
    // result, the skip only its status.
    const Case cases[] = {
        {"analyzed", "finishAnalysisOnSuccess", events::to_json(analysed)},
        {"repoNotModified", "finishAnalysisOnSuccess", events::to_json(unchanged)},
        {"commitHashNotChanged", "finishAnalysisOnSkip", Json("commitHashNotChanged")},
        {"error", "finishAnalysisOnError", Json("error")},
        {"Analyzed", "finishAnalysisOnError", Json("unknown")},
        {"", "finishAnalysisOnError", Json("unknown")},
    };
    for (const Case& c : cases) {
        // A new emitter per case keeps the count at one and leaves emitter_ untouched for the last
        // check, where the handler is made without an emitter.
        auto emitter = std::make_shared<test::RecordingEmitter>();
        ProjectAnalysisHandler h = handler();
        h.app_handle = emitter;
        events::ImportResult result{c.status, c.status == "analyzed" ? 3 : 0,
                                    c.status == "analyzed" ? 1 : 0};
        emit_finish_analysis(h, result);
        auto sent = emitter->sent();
        ASSERT_EQ(sent.size(), 1u) << c.status;
        EXPECT_EQ(sent[0].how, "from") << c.status;
        EXPECT_EQ(sent[0].event, c.event) << c.status;
        EXPECT_EQ(sent[0].payload, c.payload) << c.status;
    }
    ProjectAnalysisHandler cli = handler(project_id_, std::nullopt);
    emit_finish_analysis(cli, {"analyzed", 1, 1});
    EXPECT_TRUE(emitter_->sent().empty());
}

}  // namespace
}  // namespace tw::project_analysis_handler
