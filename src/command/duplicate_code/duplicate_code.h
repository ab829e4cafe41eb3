// The clone commands of the dashboard and the detail window: list, fetch and read the stored
// documents of clone groups and their snapshots, mark groups and comment on them.
//
// Each body takes the database pool and its decoded arguments and returns the reply value as
// JSON, or the data store's Error; the dispatcher answers "[Error] " + its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/db_pool.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::command::duplicate_code {

// ---- queries

// The project's latest clone groups with their comments, unconfirmed first; an empty array while
// the project has no history in status "analyzed".
Result<Json> get_project_duplicate_code_latest(const db::DbPool& pool, int64_t project_id);
// The latest row carrying `tw_id`, with its comment.
Result<Json> get_duplicate_code_by_tw_id(const db::DbPool& pool, const std::string& tw_id);
// The stored clone-group document of that row, as text.
Result<Json> get_duplicate_code_json_by_tw_id(const db::DbPool& pool, const std::string& tw_id);
// The group's snapshots (of every project), oldest first.
Result<Json> get_duplicate_code_notification_history_list(const db::DbPool& pool,
                                                          const std::string& tw_id);
// The stored document of each snapshot id, in the given order; the first missing one fails all.
Result<Json> get_duplicate_code_notification_history_json_list(const db::DbPool& pool,
                                                               const std::vector<int32_t>& ids);

// ---- marks and comments

// Sets `deleted`; answers the id whether or not a row has it.
Result<Json> delete_duplicate_code(const db::DbPool& pool, int64_t id);
// Flip the mark and answer its new value; an unknown id fails with the not-found text.
Result<Json> toggle_watched_duplicate_code(const db::DbPool& pool, int64_t id);
Result<Json> toggle_confirmed_duplicate_code(const db::DbPool& pool, int64_t id);
// Sets `viewed`; answers the id whatever happens.
Result<Json> viewed_duplicate_code(const db::DbPool& pool, int64_t id);
// Sets the comment of the row's project and group (absent counts as empty); answers null.
Result<Json> upsert_duplicate_code_comment(const db::DbPool& pool, int64_t id,
                                           const std::optional<std::string>& comment,
                                           const Clock& clock = system_clock());

}  // namespace tw::command::duplicate_code
