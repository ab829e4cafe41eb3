// The analysis-history commands: a project's newest and newest analysed history, the histories of
// the last 90 days, the stored file list of a history, one history with the lines of its run log,
// and the zip archive of one day's run logs.
//
// Each body takes the database pool and its decoded arguments and returns the reply value as
// JSON, or an Error. Most answer "[Error] " + the data store's message (added by the dispatcher);
// get_filelist_json and download_day_analysis_histories compose whole reply texts themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_pool.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::command::project_analysis_history {

// The project's newest history by start time, of any status, or null.
Result<Json> get_project_latest_analysis_history(const db::DbPool& pool, int64_t project_id);
// The project's newest history in status "analyzed" by analysis time, or null.
Result<Json> get_project_analyzed_analysis_history(const db::DbPool& pool, int64_t project_id);
// The stored file list of the project's newest history. Whole reply texts:
// "project_analysis_histories not found. project_id: {id}" or "[Error] " + the store's message.
Result<Json> get_filelist_json(const db::DbPool& pool, int64_t project_id);
// The stored file list of one history; an id outside 32 bits has none.
Result<Json> get_project_analysis_history_filelist_json(const db::DbPool& pool, int64_t history_id);
// The project's histories started after local midnight of the day 90 days ago, newest first.
Result<Json> get_project_analysis_histories(const db::DbPool& pool, int64_t project_id,
                                            const Clock& clock = system_clock());
// {"history": the row, "log": the lines of its run log}. A log that is missing, unreadable or
// not UTF-8 reads as the empty text.
Result<Json> get_project_analysis_history_log(const db::DbPool& pool, int64_t history_id);

// The text split at every line feed, every piece kept: "a\nb\n" gives a, b and "".
std::vector<std::string> split_log_lines(std::string_view text);

// Writes at `out_path` a zip archive of the run logs of the project's histories analysed on
// `date` ("2024-01-02"), latest first, stored, mode 0755, all stamped with one UTC time taken
// from `clock`. Whole reply texts: "Failed to parse date time", "File name is not present", or
// "[Error] " + the store's, the system's or the archive writer's message. After a failure past
// the creation of the file the archive is closed with the entries begun so far.
Result<Json> download_day_analysis_histories(const db::DbPool& pool, int64_t project_id,
                                             const std::string& date, const std::string& out_path,
                                             const Clock& clock = system_clock());

// The pieces of the day export, exposed for their tests.
// "2024-01-02 03:04:05" or "2024-01-02T03:04:05.678Z" as "2024-01-02_030405"; none for any
// other text or an impossible date or time.
std::optional<std::string> entry_time_text(std::string_view analyzed_at);
// The last normal component of a path ("a/b/" gives b); none when it is empty, a root or "..".
std::optional<std::string> log_file_name(std::string_view path);

}  // namespace tw::command::project_analysis_history
