// Clone groups: rows of `duplicate_code_latest` (the groups as last detected, with the user's
// marks) and `duplicate_code_notification_history` (the groups of earlier analyses), the user's
// comments in `duplicate_code_comments`, and the narrow records other modules read.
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

// One row of either clone table. The results import fills every field but `id` to insert one.
struct DuplicateCode {
    int64_t id = 0;
    std::string created_at;
    std::string updated_at;
    std::string analyzed_at;
    // The four times are absent when the group file had none (max_not_first_new_at on every
    // group of a project's first analysis).
    std::optional<std::string> max_not_first_new_at;
    std::optional<std::string> max_last_mod_at;
    std::optional<std::string> max_last_super_evil_at;
    std::optional<std::string> max_last_update_at;
    int64_t project_id = 0;
    int64_t project_analysis_history_id = 0;
    std::string tw_id;  // the group key; text, although the column is declared INTEGER
    std::string json_filepath;
    int32_t issue_level = 0;
    int32_t pickup_point = 0;
    std::string pickup_point_level;
    int32_t similar_statements = 0;
    float similarity_score = 0;
    std::string detected_files;
    bool inconsistent = false;
    bool watched = false;
    bool confirmed = false;
    bool same_as_parent = false;
    bool viewed = false;
    bool deleted = false;
    std::string version;
};

// What the results import inserts: a clone row whose id the database assigns.
using NewDuplicateCode = DuplicateCode;

// A clone row joined with its comment, as the clone commands return it. Its JSON form has the
// plain fields, `comment`, and the row again as `history_<column>` (every column but
// project_analysis_history_id); for a notification-history row these are that snapshot's values.
struct DuplicateCodeLatestJoined {
    int64_t id = 0;
    std::string created_at;
    std::string updated_at;
    std::string analyzed_at;
    int64_t project_id = 0;
    int64_t project_analysis_history_id = 0;
    std::string tw_id;
    std::string version;
    std::optional<std::string> comment;
    DuplicateCode history;  // the history_ fields

    Json to_json() const;
};

struct DuplicateCodeComment {
    int64_t id = 0;
    std::string created_at;
    std::string updated_at;
    int64_t project_id = 0;
    std::string tw_id;
    std::string content;
};

// The user's marks of one latest row, carried over by the results import.
struct DuplicateCodeFlags {
    std::string tw_id;
    bool viewed = false;
    bool deleted = false;
    bool confirmed = false;
};

struct DuplicateCodeJsonPath {
    std::string tw_id;
    std::string json_filepath;
};

namespace duplicate_code {

// Rows of duplicate_code_latest; the not-found text when none.
Result<DuplicateCode> get_one(db::Executor ex, int64_t id);
Result<DuplicateCode> get_one_by_tw_id(db::Executor ex, const std::string& tw_id);
// The project's latest rows with their comments: unconfirmed first, then newest updated_at,
// watched, higher issue_level.
Result<std::vector<DuplicateCodeLatestJoined>> get_latest_joined_list(db::Executor ex,
                                                                      int64_t project_id);
// One latest row with its comment; the not-found text when none.
Result<DuplicateCodeLatestJoined> get_latest_joined(db::Executor ex, int64_t id);
// The notification-history rows of a group with their comments, oldest first.
Result<std::vector<DuplicateCodeLatestJoined>> get_notification_history_joined_list(
    db::Executor ex, const std::string& tw_id);

// The marks; an unknown id changes nothing. None of them touches updated_at.
Status soft_delete(db::Executor ex, int64_t id);
Status toggle_watched(db::Executor ex, int64_t id);
Status toggle_confirmed(db::Executor ex, int64_t id);
Status set_viewed(db::Executor ex, int64_t id);

// The project's watched (deleted) groups: key and result file.
Result<std::vector<DuplicateCodeJsonPath>> get_watched_json_paths(db::Executor ex,
                                                                  int64_t project_id);
Result<std::vector<DuplicateCodeJsonPath>> get_deleted_json_paths(db::Executor ex,
                                                                  int64_t project_id);

// Inserts the comment of (project, tw_id), or replaces its content and updated_at.
Status upsert_comment(db::Executor ex, int64_t project_id, const std::string& tw_id,
                      const std::string& content, const Clock& clock = system_clock());
// The first comment of (project, tw_id), or none.
Result<std::optional<DuplicateCodeComment>> get_comment(db::Executor ex, int64_t project_id,
                                                        const std::string& tw_id);

// What the results import runs inside its transaction.
// The marks of every latest row, of every project.
Result<std::vector<DuplicateCodeFlags>> get_all_flags(db::Executor ex);
// Empties duplicate_code_latest (every project).
Status delete_all_latest(db::Executor ex);
// Inserts into duplicate_code_latest / duplicate_code_notification_history; the new id.
Result<int64_t> insert_latest(db::Executor ex, const NewDuplicateCode& row);
Result<int64_t> insert_notification_history(db::Executor ex, const NewDuplicateCode& row);
// Deletes the notification-history rows whose tw_id no latest row has.
Status delete_orphan_notification_history(db::Executor ex);

}  // namespace duplicate_code
}  // namespace tw::entities
