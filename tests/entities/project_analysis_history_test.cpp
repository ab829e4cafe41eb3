/*
 * Follows an analysis run's history row from its start as "analyzing" to a result or an error,
 * then checks the queries that select and delete such rows. Where the times matter, tests either
 * pass a fixed clock to the entity functions or write rows directly with chosen values. Times are
 * stored as text in two forms, one with a blank and one with "T" and "Z", and several expectations
 * depend on how those texts compare. Many tests use start_at as a label to tell which rows came
 * back and in what order.
 */
#include <gtest/gtest.h>

#include "entities/entity_test_util.h"
#include "entities/project_analysis_history.h"

namespace tw::entities {
namespace {

using test::local_time;
using test::make_project;

class HistoryTest : public test::MigratedDb {
  protected:
    // A row with chosen times and status.
    void row(int64_t pid, const char* start_at, const char* analyzed_at, const char* status) {
        // Written directly because create sets the status and start time itself. A null pointer is
        // stored as SQL NULL, which is how a row without a start or an end is made. The times are
        // not checked here, so a test may pass a mere label such as "a".
        exec(
            "INSERT INTO project_analysis_histories (created_at, updated_at, start_at, "
            "analyzed_at, project_id, status, log_filepath, version) "
            "VALUES ('c', 'u', ?, ?, ?, ?, '', '1')",
            {start_at ? db::SqlValue(start_at) : db::SqlValue(nullptr),
             analyzed_at ? db::SqlValue(analyzed_at) : db::SqlValue(nullptr), pid, status});
    }
    // Keeps the order of the rows, so one comparison checks both which rows were selected and how
    // they were sorted. A missing start shows as "NULL".
    static std::vector<std::string> starts(const std::vector<ProjectAnalysisHistory>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.start_at.value_or("NULL"));
        return out;
    }
};

TEST_F(HistoryTest, CreateStartsAnAnalyzingRowAndGetOneReadsIt) {
    int64_t pid = make_project(*pool_);
    FixedClock clock(local_time(2024, 5, 1, 10, 0, 0));
    int64_t id =
        project_analysis_history::create(*pool_, pid, "/logs/run.log", "0.1.0", clock).value();
    ProjectAnalysisHistory h = project_analysis_history::get_one(*pool_, id).value();
    EXPECT_EQ(h.status, "analyzing");
    EXPECT_EQ(h.created_at, "2024-05-01 10:00:00");
    EXPECT_EQ(h.updated_at, h.created_at);
    EXPECT_EQ(h.start_at, h.created_at);
    // The fields are joined with ||, so a single one already filled on a new row fails the check.
    EXPECT_FALSE(h.analyzed_at || h.json_filepath || h.tw_score || h.detected_count ||
                 h.error_code || h.error_message);
    Json j = h.to_json();
    // Fields without a value still have a key, with null as its value, so the size is the same for
    // a running and a finished row.
    EXPECT_EQ(j.size(), 14u);
    EXPECT_TRUE(j["tw_score"].is_null());
    EXPECT_EQ(j["log_filepath"], "/logs/run.log");
    EXPECT_EQ(j["version"], "0.1.0");
    ProjectAnalysisHistoryWithLog with_log{h, {"line 1", "line 2"}};
    EXPECT_EQ(with_log.to_json(),
              (Json{{"history", j}, {"log", Json::array({"line 1", "line 2"})}}));
    EXPECT_EQ(project_analysis_history::get_one(*pool_, id + 1).error().message(),
              "no rows returned by a query that expected to return at least one row");
}

TEST_F(HistoryTest, UpdateErrorAndUpdateResultRecordTheOutcome) {
    int64_t pid = make_project(*pool_);
    int64_t failed = project_analysis_history::create(*pool_, pid, "", "1").value();
    int64_t done = project_analysis_history::create(*pool_, pid, "", "1").value();
    FixedClock clock(local_time(2024, 5, 2, 8, 30, 0));
    // The clock is a day of its own, so the times checked below can only come from this call. It
    // sets both analyzed_at and updated_at.
    ASSERT_TRUE(project_analysis_history::update_error(*pool_, failed, kErrorCodeRunFailed,
                                                       "copy failed", clock)
                    .ok());
    auto f = project_analysis_history::get_one(*pool_, failed).value();
    EXPECT_EQ(f.status, "error");
    EXPECT_EQ(f.error_code, "F-901");
    EXPECT_EQ(f.error_message, "copy failed");
    EXPECT_EQ(f.analyzed_at, "2024-05-02 08:30:00");
    EXPECT_EQ(f.updated_at, "2024-05-02 08:30:00");

    // The result brings its own times, one in each text form, which is why update_result needs no
    // clock. 42 and 7 come back as tw_score and detected_count.
    AnalysisHistoryResult r{"2024-05-02 09:00:00",
                            "2024-05-02T09:00:00.000Z",
                            "/out/filelist.json",
                            kStatusAnalyzed,
                            42,
                            7,
                            std::nullopt,
                            std::nullopt};
    // update_result runs on the transaction here; the row is read through the pool only after the
    // commit.
    auto tx = db::Transaction::begin(*pool_);
    ASSERT_TRUE(project_analysis_history::update_result(*tx, done, r).ok());
    ASSERT_TRUE(tx->commit().ok());
    auto d = project_analysis_history::get_one(*pool_, done).value();
    EXPECT_EQ(d.status, "analyzed");
    EXPECT_EQ(d.tw_score, 42);
    EXPECT_EQ(d.detected_count, 7);
    EXPECT_EQ(d.json_filepath, "/out/filelist.json");
    EXPECT_FALSE(d.error_code);
    // Recording an error for an id without a row changes nothing and still succeeds.
    EXPECT_TRUE(project_analysis_history::update_error(*pool_, 999, "F-901", "x").ok());
}

TEST_F(HistoryTest, SinceBoundIsMidnightNinetyDaysBack) {
    int64_t pid = make_project(*pool_);
    FixedClock now(local_time(2024, 7, 30, 12, 0, 0));
    // From 30 July, 30 days back is 30 June, 60 is 31 May and 90 is 1 May. The time of day, noon
    // here, is dropped to midnight.
    EXPECT_EQ(project_analysis_history::since_bound(now.now()), "2024-05-01 00:00:00");
    row(pid, "2024-05-01 00:00:00", nullptr, "analyzed");  // exactly at the bound: out
    row(pid, "2024-05-01 10:00:00", nullptr, "analyzed");
    row(pid, "2024-07-30 11:00:00", nullptr, "analyzed");
    // A row without a start time is never inside the window, and the row after it is inside but
    // belongs to another project.
    row(pid, nullptr, nullptr, "analyzed");
    row(make_project(*pool_, "/other"), "2024-07-01 00:00:00", nullptr, "analyzed");
    auto rows = project_analysis_history::get_all_since(*pool_, pid, now).value();
    // Newest start first, the reverse of the order in which the two rows were written.
    EXPECT_EQ(starts(rows),
              (std::vector<std::string>{"2024-07-30 11:00:00", "2024-05-01 10:00:00"}));
}

TEST_F(HistoryTest, ByDayMatchesBothTimeFormsButNotRunningRows) {
    int64_t pid = make_project(*pool_);
    // The last second of the day still counts, while midnight of the next day, two rows down, does
    // not.
    row(pid, "a", "2024-05-01 23:59:59", "error");
    row(pid, "b", "2024-05-01T08:00:00.000Z", "analyzed");
    row(pid, "c", "2024-05-02T00:00:00.000Z", "analyzed");
    // Has no analyzed_at yet, so it belongs to no day.
    row(pid, "d", nullptr, "analyzing");
    auto rows = project_analysis_history::get_all_by_day(*pool_, pid, "2024-05-01").value();
    // Ordered as text: "T" sorts after the blank of the other form.
    EXPECT_EQ(starts(rows), (std::vector<std::string>{"b", "a"}));
}

TEST_F(HistoryTest, SingleRowLookUps) {
    int64_t pid = make_project(*pool_);
    int64_t other = make_project(*pool_, "/other");
    // Despite the plural names, these look-ups give at most one row, and finding none is an empty
    // value rather than an error.
    EXPECT_FALSE(project_analysis_history::get_all_by_project_id(*pool_, pid).value());
    EXPECT_FALSE(project_analysis_history::get_all_by_status(*pool_, "analyzing").value());
    row(pid, "2024-05-02 00:00:00", "2024-05-02T01:00:00.000Z", "analyzed");
    row(pid, "2024-05-03 00:00:00", "2024-05-01T01:00:00.000Z", "analyzed");
    row(pid, "2024-05-04 00:00:00", "2024-05-09T01:00:00.000Z", "error");
    row(pid, nullptr, nullptr, "error");
    row(other, "2024-05-05 00:00:00", nullptr, "analyzing");
    auto latest = project_analysis_history::get_all_by_project_id(*pool_, pid).value();
    // This row has the latest start and the latest analyzed_at. The row with NULL times was
    // written after it and must not win.
    EXPECT_EQ(latest->start_at, "2024-05-04 00:00:00");
    auto analyzed =
        project_analysis_history::get_all_by_project_id_and_status(*pool_, pid, "analyzed").value();
    // Of the two analyzed rows, the expected one started earlier but has the later analyzed_at: 2
    // May against 1 May.
    EXPECT_EQ(analyzed->start_at, "2024-05-02 00:00:00");
    // Takes no project id, so it finds a running analysis in any project.
    auto running = project_analysis_history::get_all_by_status(*pool_, "analyzing").value();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->project_id, other);
}

TEST_F(HistoryTest, DeletesByIdInATransactionAndByStatus) {
    int64_t pid = make_project(*pool_);
    row(pid, "a", nullptr, "analyzing");
    row(pid, "b", nullptr, "analyzing");
    row(pid, "c", "x", "analyzed");
    row(pid, "d", "x", "error");
    ASSERT_TRUE(project_analysis_history::delete_by_status(*pool_, "analyzing").ok());
    EXPECT_EQ(count("project_analysis_histories"), 2);
    {
        auto tx = db::Transaction::begin(*pool_);
        // Ids count from 1 in the order of the inserts, so 3 is row "c"; deleting the first two
        // does not renumber it.
        ASSERT_TRUE(project_analysis_history::delete_one(*tx, 3).ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    EXPECT_EQ(count("project_analysis_histories"), 1);
    // The same function also takes the pool directly. An id or a status that matches nothing is a
    // success.
    EXPECT_TRUE(project_analysis_history::delete_one(*pool_, 999).ok());
    EXPECT_TRUE(project_analysis_history::delete_by_status(*pool_, "nothing").ok());
}

TEST_F(HistoryTest, UndecodableRowFailsTheRead) {
    int64_t pid = make_project(*pool_);
    // Puts a word where a number is expected, which row() has no parameter for.
    exec(
        "INSERT INTO project_analysis_histories (created_at, updated_at, project_id, status, "
        "log_filepath, version, tw_score) VALUES ('c', 'u', ?, 'analyzed', '', '1', 'lots')",
        {pid});
    auto r = project_analysis_history::get_all_by_project_id(*pool_, pid);
    ASSERT_FALSE(r.ok());
    // The whole read fails, and the message names the column that could not be decoded.
    EXPECT_NE(r.error().message().find("tw_score"), std::string::npos);
}

}  // namespace
}  // namespace tw::entities
