/*
 * Keeps large texts in the `text_store` table and finds them by owner table, record id and data
 * name. Reading a JSON document narrows the record id and then goes through the general lookup;
 * create writes a row as the caller filled it. Deleting an owner row is not followed here, so its
 * texts stay until delete_orphans is run for that table.
 */
#include "entities/text_store.h"

#include <limits>

#include <fmt/format.h>

namespace tw::entities::text_store {

namespace {

Result<TextStore> decode(const db::Row& r) {
    TextStore t;
    TW_ASSIGN_OR_RETURN(t.id, r.i32("id"));
    TW_ASSIGN_OR_RETURN(t.created_at, r.text("created_at"));
    TW_ASSIGN_OR_RETURN(t.updated_at, r.text("updated_at"));
    TW_ASSIGN_OR_RETURN(t.project_id, r.i32("project_id"));
    TW_ASSIGN_OR_RETURN(t.table_name, r.text("table_name"));
    TW_ASSIGN_OR_RETURN(t.record_id, r.i32("record_id"));
    TW_ASSIGN_OR_RETURN(t.data_name, r.text("data_name"));
    TW_ASSIGN_OR_RETURN(t.text_data, r.text("text_data"));
    return t;
}

}  // namespace

Result<TextStore> get_one(db::Executor ex, const std::string& table_name, int32_t record_id,
                          const std::string& data_name) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_one<TextStore>(
            "SELECT * FROM text_store WHERE table_name = ? AND record_id = ? AND data_name = ?",
            {table_name, record_id, data_name}, decode);
    });
}

Result<std::string> get_json_content(db::Executor ex, std::string_view table_name,
                                     int64_t record_id) {
    // Checked before the cast below, which would turn 4294967297 into 1 and return the text of
    // record 1.
    if (record_id < std::numeric_limits<int32_t>::min() ||
        record_id > std::numeric_limits<int32_t>::max())
        return Error(db::kNotFound);
    TW_ASSIGN_OR_RETURN(auto doc,
                        get_one(ex, std::string(table_name), static_cast<int32_t>(record_id),
                                std::string(kJsonContent)));
    // A member of a local is not moved implicitly on return; the move spares a copy of a text that
    // may be large.
    return std::move(doc.text_data);
}

// Both times are taken from the record as given; no clock is read here.
Status create(db::Executor ex, const TextStore& t) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(
            c.execute("INSERT INTO text_store (created_at, updated_at, project_id, table_name, "
                      "record_id, data_name, text_data) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {t.created_at, t.updated_at, t.project_id, t.table_name, t.record_id,
                       t.data_name, t.text_data}));
        return {};
    });
}

Status delete_orphans(db::Executor ex, std::string_view table_name) {
    // A table name can't be bound as a parameter, so only these fixed names may reach the format
    // call below.
    if (table_name != kTextOfHistories && table_name != kTextOfLatest &&
        table_name != kTextOfNotificationHistory)
        return Error(fmt::format("not a table that owns stored texts: {}", table_name));
    // The join condition also leaves t.id NULL for texts of other owner tables, so the subquery
    // lists those ids as well. The outer `table_name = ?` is what keeps them from being deleted,
    // so both conditions are needed.
    std::string sql = fmt::format(
        "DELETE FROM text_store WHERE table_name = ? AND id IN (SELECT ts.id FROM text_store ts "
        "LEFT OUTER JOIN {0} t ON ts.record_id = t.id AND ts.table_name = ? WHERE t.id IS NULL)",
        table_name);
    std::string name(table_name);
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute(sql, {name, name}));
        return {};
    });
}

}  // namespace tw::entities::text_store
