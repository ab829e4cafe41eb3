// Analysis histories: one row of `project_analysis_histories` per analysis run, from its start
// ("analyzing") to its outcome, with the status texts and error codes the rows carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/db_pool.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::entities {

inline constexpr const char* kStatusAnalyzing = "analyzing";
inline constexpr const char* kStatusAnalyzed = "analyzed";
inline constexpr const char* kStatusRepoNotModified = "repoNotModified";
inline constexpr const char* kStatusError = "error";

inline constexpr const char* kErrorCodeEngine = "D-901";
inline constexpr const char* kErrorMessageEngine =
    "The analysis engine is indicating an error status due to an issue.";
inline constexpr const char* kErrorCodeNotGit = "D-902";
inline constexpr const char* kErrorMessageNotGit =
    "The analysis engine was terminated due to project is not a Git repository.";
inline constexpr const char* kErrorCodeRunFailed = "F-901";
// The message of a row found "analyzing" whose run is over and did not record how.
struct ProjectAnalysisHistory {
    int32_t id = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> start_at;
    std::optional<std::string> analyzed_at;
    int32_t project_id = 0;
    std::optional<std::string> json_filepath;
    std::string status;
    std::optional<int32_t> tw_score;
    std::optional<int32_t> detected_count;
    std::string log_filepath;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::string version;

    Json to_json() const;
};

// A history with the lines of its run log, as the history page shows them.
struct ProjectAnalysisHistoryWithLog {
    ProjectAnalysisHistory history;
    std::vector<std::string> log;

    Json to_json() const { return Json{{"history", history.to_json()}, {"log", log}}; }
};

// The outcome the results import writes into a run's row (inside its transaction).
struct AnalysisHistoryResult {
    std::string updated_at;
    std::string analyzed_at;
    std::string json_filepath;
    std::string status;
    std::optional<int32_t> tw_score;
    std::optional<int32_t> detected_count;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};

namespace project_analysis_history {

// Fails with the not-found text when no row has the id.
Result<ProjectAnalysisHistory> get_one(db::Executor ex, int64_t id);
// The lower bound of get_all_since: local midnight of the day 90 days (7,776,000 s) before `now`,
// as "%Y-%m-%d 00:00:00".
std::string since_bound(TimePoint now);
// Start and end times are texts of whole seconds (end times of imports of milliseconds), so two
// runs can share one; of rows with equal times the higher id, the row created later, counts as
// the newer (ids only grow).
//
// The project's rows started after since_bound(now), newest start first.
Result<std::vector<ProjectAnalysisHistory>> get_all_since(db::Executor ex, int64_t project_id,
                                                          const Clock& clock = system_clock());
// The project's rows whose analyzed_at falls on `date` ("2024-05-01"), latest first.
Result<std::vector<ProjectAnalysisHistory>> get_all_by_day(db::Executor ex, int64_t project_id,
                                                           const std::string& date);
// The project's most recently started row, or none.
Result<std::optional<ProjectAnalysisHistory>> get_all_by_project_id(db::Executor ex,
                                                                    int64_t project_id);
// The project's row with that status and the latest analyzed_at, or none.
Result<std::optional<ProjectAnalysisHistory>> get_all_by_project_id_and_status(
    db::Executor ex, int64_t project_id, const std::string& status);
// Some row of any project with that status, or none ("is an analysis running?").
Result<std::optional<ProjectAnalysisHistory>> get_all_by_status(db::Executor ex,
                                                                const std::string& status);
// Inserts a row in status "analyzing" started now; the new id.
Result<int64_t> create(db::Executor ex, int64_t project_id, const std::string& log_filepath,
                       const std::string& version, const Clock& clock = system_clock());
// The same insert, made only when no row of any project is "analyzing": the check and the insert
// run in one write transaction, so two runs starting together cannot both get a row. None when
// another row is analyzing.
Result<std::optional<int64_t>> create_unless_analyzing(const db::DbPool& pool, int64_t project_id,
                                                       const std::string& log_filepath,
                                                       const std::string& version,
                                                       const Clock& clock = system_clock());
// Marks the row failed: status "error", the code and message, analyzed_at = updated_at = now.
Status update_error(db::Executor ex, int64_t id, const std::string& error_code,
                    const std::string& error_message, const Clock& clock = system_clock());
// Writes the results import's outcome into the row.
Status update_result(db::Executor ex, int64_t id, const AnalysisHistoryResult& result);
Status delete_one(db::Executor ex, int64_t id);
Status delete_by_status(db::Executor ex, const std::string& status);

}  // namespace project_analysis_history
}  // namespace tw::entities
