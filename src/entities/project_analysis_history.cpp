/*
 * Records analysis runs in `project_analysis_histories` and looks them up by project, day, time
 * window or status. A run begins as a row with the analyzing status, written by create, and is
 * later completed by update_result or update_error. That status also acts as a lock shared by all
 * projects: create_unless_analyzing refuses a new run while such a row exists. Rows read from the
 * table pass through decode, and several lookups return only the first match although their names
 * suggest a list.
 */
#include "entities/project_analysis_history.h"

#include <chrono>

namespace tw::entities {

namespace {

// The optional reads cover columns that can be null during a run's life: create writes no analysis
// time, result file, score, count or error. Reading one of them as a required value would make a
// run in progress undecodable.
Result<ProjectAnalysisHistory> decode(const db::Row& r) {
    ProjectAnalysisHistory h;
    TW_ASSIGN_OR_RETURN(h.id, r.i32("id"));
    TW_ASSIGN_OR_RETURN(h.created_at, r.text("created_at"));
    TW_ASSIGN_OR_RETURN(h.updated_at, r.text("updated_at"));
    TW_ASSIGN_OR_RETURN(h.start_at, r.opt_text("start_at"));
    TW_ASSIGN_OR_RETURN(h.analyzed_at, r.opt_text("analyzed_at"));
    TW_ASSIGN_OR_RETURN(h.project_id, r.i32("project_id"));
    TW_ASSIGN_OR_RETURN(h.json_filepath, r.opt_text("json_filepath"));
    TW_ASSIGN_OR_RETURN(h.status, r.text("status"));
    TW_ASSIGN_OR_RETURN(h.tw_score, r.opt_i32("tw_score"));
    TW_ASSIGN_OR_RETURN(h.detected_count, r.opt_i32("detected_count"));
    TW_ASSIGN_OR_RETURN(h.log_filepath, r.text("log_filepath"));
    TW_ASSIGN_OR_RETURN(h.error_code, r.opt_text("error_code"));
    TW_ASSIGN_OR_RETURN(h.error_message, r.opt_text("error_message"));
    TW_ASSIGN_OR_RETURN(h.version, r.text("version"));
    return h;
}

}  // namespace

// All 14 keys are present for every run, including one still in progress, so a reader has to test
// the values and not look for missing keys.
Json ProjectAnalysisHistory::to_json() const {
    return Json{
        {"id", id},
        {"created_at", created_at},
        {"updated_at", updated_at},
        {"start_at", optional_to_json(start_at)},
        {"analyzed_at", optional_to_json(analyzed_at)},
        {"project_id", project_id},
        {"json_filepath", optional_to_json(json_filepath)},
        {"status", status},
        {"tw_score", optional_to_json(tw_score)},
        {"detected_count", optional_to_json(detected_count)},
        {"log_filepath", log_filepath},
        {"error_code", optional_to_json(error_code)},
        {"error_message", optional_to_json(error_message)},
        {"version", version},
    };
}

namespace project_analysis_history {

Result<ProjectAnalysisHistory> get_one(db::Executor ex, int64_t id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_one<ProjectAnalysisHistory>(
            "SELECT * FROM project_analysis_histories WHERE id = ?", {id}, decode);
    });
}

// 7,776,000 seconds are 90 days of 86,400 seconds. The format then replaces the time of day with
// midnight: from 2024-06-30 15:20 local time the bound is 2024-04-01 00:00:00, so the window
// covers 90 days plus the part of today already gone.
std::string since_bound(TimePoint now) {
    return format_local(now - std::chrono::seconds(7'776'000), "%Y-%m-%d 00:00:00");
}

// The comparison is strict, so a run started exactly at the bound is left out, and so is a row
// with a null start_at. The id settles the order of runs with equal start times.
Result<std::vector<ProjectAnalysisHistory>> get_all_since(db::Executor ex, int64_t project_id,
                                                          const Clock& clock) {
    std::string bound = since_bound(clock.now());
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<ProjectAnalysisHistory>(
            "SELECT * FROM project_analysis_histories WHERE project_id = ? AND start_at > ? "
            "ORDER BY start_at DESC, id DESC",
            {project_id, bound}, decode);
    });
}

// DATE cuts the stored time down to its day, so `date` must have the form 2024-06-30. Runs without
// analyzed_at match no day; failed runs do appear, because update_error sets that time.
Result<std::vector<ProjectAnalysisHistory>> get_all_by_day(db::Executor ex, int64_t project_id,
                                                           const std::string& date) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<ProjectAnalysisHistory>(
            "SELECT * FROM project_analysis_histories WHERE project_id = ? AND DATE(analyzed_at) "
            "= ? ORDER BY analyzed_at DESC, id DESC",
            {project_id, date}, decode);
    });
}

// Returns at most one run, whatever its status: the sort puts the latest start first and
// fetch_optional takes that row. Without the ORDER BY, the row returned would be arbitrary.
Result<std::optional<ProjectAnalysisHistory>> get_all_by_project_id(db::Executor ex,
                                                                    int64_t project_id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_optional<ProjectAnalysisHistory>(
            "SELECT * FROM project_analysis_histories WHERE project_id = ? ORDER BY start_at DESC, "
            "id DESC",
            {project_id}, decode);
    });
}

// Like the lookup above but sorted by analysis time. Runs still in progress have no such time, so
// among them the highest id decides.
Result<std::optional<ProjectAnalysisHistory>> get_all_by_project_id_and_status(
    db::Executor ex, int64_t project_id, const std::string& status) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_optional<ProjectAnalysisHistory>(
            "\n  SELECT\n    *\n  FROM\n    project_analysis_histories\n  WHERE\n    project_id = "
            "?\n    AND\n    status = ?\n  ORDER BY\n    analyzed_at DESC,\n    id DESC\n  ",
            {project_id, status}, decode);
    });
}

// Searches the runs of every project and sets no order, so with several matches it is not defined
// which one comes back. That is enough for create_unless_analyzing, which only asks whether one
// exists.
Result<std::optional<ProjectAnalysisHistory>> get_all_by_status(db::Executor ex,
                                                                const std::string& status) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_optional<ProjectAnalysisHistory>(
            "SELECT * FROM project_analysis_histories WHERE status = ?", {status}, decode);
    });
}

// Does not look for a run in progress; create_unless_analyzing does that before calling it. One
// clock reading fills created_at, updated_at and start_at.
Result<int64_t> create(db::Executor ex, int64_t project_id, const std::string& log_filepath,
                       const std::string& version, const Clock& clock) {
    std::string now = local_datetime(clock.now());
    return ex.run([&](db::Connection& c) -> Result<int64_t> {
        TW_ASSIGN_OR_RETURN(
            db::ExecResult r,
            c.execute("\n  INSERT INTO project_analysis_histories\n    (created_at, updated_at, "
                      "start_at, project_id, status, log_filepath, version)\n  VALUES\n    "
                      "(?,?,?,?,?,?,?)\n  ",
                      {now, now, now, project_id, kStatusAnalyzing, log_filepath, version}));
        return r.last_insert_id;
    });
}

// An empty optional is the normal answer when a run is in progress, not an error. With project 1
// analyzing, a request for project 2 also gets it. A row left in the analyzing status blocks new
// runs here until it is updated to another status or deleted.
Result<std::optional<int64_t>> create_unless_analyzing(const db::DbPool& pool, int64_t project_id,
                                                       const std::string& log_filepath,
                                                       const std::string& version,
                                                       const Clock& clock) {
    TW_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(pool));
    // The check and the insert below both receive `tx`, so they belong to one transaction; passing
    // the pool to either would separate them.
    TW_ASSIGN_OR_RETURN(auto running, get_all_by_status(tx, kStatusAnalyzing));
    // Nothing has been written at this point, so there is nothing to commit.
    if (running) return std::optional<int64_t>();
    TW_ASSIGN_OR_RETURN(int64_t id, create(tx, project_id, log_filepath, version, clock));
    // The id is handed out only after the commit succeeds; a failed commit returns its error
    // instead.
    TW_TRY(tx.commit());
    return std::optional<int64_t>(id);
}

// Sets analyzed_at to the time of the failure, the same value as updated_at. Result file, score
// and count keep what they held.
Status update_error(db::Executor ex, int64_t id, const std::string& error_code,
                    const std::string& error_message, const Clock& clock) {
    std::string now = local_datetime(clock.now());
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(
            c.execute("\n  UPDATE\n    project_analysis_histories\n  SET\n    updated_at = "
                      "?,\n    analyzed_at = ?,\n    status = ?,\n    error_code = ?,\n    "
                      "error_message = ?\n  WHERE\n    id = ?;\n  ",
                      {now, now, kStatusError, error_code, error_message, id}));
        return {};
    });
}

// Takes both times from the caller's record instead of a clock. All eight columns are overwritten,
// the error fields included, while start_at, log_filepath and version remain as create wrote them.
Status update_result(db::Executor ex, int64_t id, const AnalysisHistoryResult& r) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute(
            "UPDATE project_analysis_histories SET updated_at = ?, analyzed_at = ?, "
            "json_filepath = ?, status = ?, tw_score = ?, detected_count = ?, error_code = ?, "
            "error_message = ? WHERE id = ?",
            {r.updated_at, r.analyzed_at, r.json_filepath, r.status, r.tw_score, r.detected_count,
             r.error_code, r.error_message, id}));
        return {};
    });
}

// Deleting the row of a run in progress also lifts the block it puts on create_unless_analyzing.
Status delete_one(db::Executor ex, int64_t id) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute("DELETE FROM project_analysis_histories WHERE id = ?;", {id}));
        return {};
    });
}

// Has no project filter, so it removes matching runs of every project. With the analyzing status
// it clears whatever makes create_unless_analyzing refuse, and later updates for those ids change
// no row yet still report success.
Status delete_by_status(db::Executor ex, const std::string& status) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute("DELETE FROM project_analysis_histories WHERE status = ?;", {status}));
        return {};
    });
}

}  // namespace project_analysis_history
}  // namespace tw::entities
