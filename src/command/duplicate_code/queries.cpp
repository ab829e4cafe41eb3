// Clone queries: the dashboard list, one group, its snapshots and their stored documents.
#include "command/duplicate_code/duplicate_code.h"
#include "entities/duplicate_code.h"
#include "entities/project_analysis_history.h"
#include "entities/text_store.h"

namespace tw::command::duplicate_code {
namespace {

namespace ent = tw::entities;

// No rows give an empty JSON array, not null, because `out` starts as an array.
Json joined_array(const std::vector<ent::DuplicateCodeLatestJoined>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(row.to_json());
    return out;
}

}  // namespace

Result<Json> get_project_duplicate_code_latest(const db::DbPool& pool, int64_t project_id) {
    // Until a run of the project has been imported the table may hold another state of it.
    TW_ASSIGN_OR_RETURN(auto analyzed,
                        ent::project_analysis_history::get_all_by_project_id_and_status(
                            pool, project_id, ent::kStatusAnalyzed));
    if (!analyzed) return Json::array();
    TW_ASSIGN_OR_RETURN(auto rows, ent::duplicate_code::get_latest_joined_list(pool, project_id));
    return joined_array(rows);
}

// The tw_id only finds the row; the joined read is keyed by that row's id. An error of the first
// look-up is returned before the second one starts.
Result<Json> get_duplicate_code_by_tw_id(const db::DbPool& pool, const std::string& tw_id) {
    TW_ASSIGN_OR_RETURN(auto row, ent::duplicate_code::get_one_by_tw_id(pool, tw_id));
    TW_ASSIGN_OR_RETURN(auto joined, ent::duplicate_code::get_latest_joined(pool, row.id));
    return joined.to_json();
}

// The stored document is filed under the numeric row id, so the tw_id must be resolved first. The
// reply carries the document as one text value and does not parse it here.
Result<Json> get_duplicate_code_json_by_tw_id(const db::DbPool& pool, const std::string& tw_id) {
    TW_ASSIGN_OR_RETURN(auto row, ent::duplicate_code::get_one_by_tw_id(pool, tw_id));
    TW_ASSIGN_OR_RETURN(std::string text,
                        ent::text_store::get_json_content(pool, ent::kTextOfLatest, row.id));
    return Json(std::move(text));
}

// Reads by tw_id directly, without resolving a row of the latest table first as the two queries
// above do.
Result<Json> get_duplicate_code_notification_history_list(const db::DbPool& pool,
                                                          const std::string& tw_id) {
    TW_ASSIGN_OR_RETURN(auto rows,
                        ent::duplicate_code::get_notification_history_joined_list(pool, tw_id));
    return joined_array(rows);
}

// Replies one text per id, in the order given: ids 7, 3, 7 give three entries, the first and last
// from the same id. An empty list gives an empty array.
Result<Json> get_duplicate_code_notification_history_json_list(const db::DbPool& pool,
                                                               const std::vector<int32_t>& ids) {
    Json out = Json::array();
    for (int32_t id : ids) {
        // The first id that fails ends the whole command with its error, and the texts gathered so
        // far are dropped.
        TW_ASSIGN_OR_RETURN(std::string text, ent::text_store::get_json_content(
                                                  pool, ent::kTextOfNotificationHistory, id));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace tw::command::duplicate_code
