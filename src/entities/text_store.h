// The text store: large texts (JSON documents) kept apart from the row they belong to, addressed
// by (table_name, record_id, data_name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/db_pool.h"
#include "util/result.h"

namespace tw::entities {

// The tables whose rows own texts, and the one data name in use.
inline constexpr std::string_view kTextOfHistories = "project_analysis_histories";
inline constexpr std::string_view kTextOfLatest = "duplicate_code_latest";
inline constexpr std::string_view kTextOfNotificationHistory =
    "duplicate_code_notification_history";
inline constexpr std::string_view kJsonContent = "json_content";

struct TextStore {
    int32_t id = 0;
    std::string created_at;
    std::string updated_at;
    int32_t project_id = 0;
    std::string table_name;
    int32_t record_id = 0;
    std::string data_name;
    std::string text_data;
};

namespace text_store {

// Fails with the not-found text when no row matches the three values.
Result<TextStore> get_one(db::Executor ex, const std::string& table_name, int32_t record_id,
                          const std::string& data_name);
// The JSON document of one row of `table_name`. Texts are keyed by a 32-bit record id: an id
// beyond that range has none (the not-found text), rather than wrapping onto another row's.
Result<std::string> get_json_content(db::Executor ex, std::string_view table_name,
                                     int64_t record_id);
// Inserts every field but `id`; the results import passes its transaction.
Status create(db::Executor ex, const TextStore& row);
// Deletes the texts of `table_name` whose record no longer exists. `table_name` must be one of
// the three owner tables above (it is written into the statement).
Status delete_orphans(db::Executor ex, std::string_view table_name);

}  // namespace text_store
}  // namespace tw::entities
