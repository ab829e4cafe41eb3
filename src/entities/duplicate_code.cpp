/*
 * Stores clone records in SQLite and reads them back: current clones in duplicate_code_latest,
 * snapshots in duplicate_code_notification_history and comments in duplicate_code_comments, linked
 * by tw_id. Public functions run their statements on the connection that the db::Executor hands
 * them and return errors as results. Reads pass through a decoder that asks for columns by name;
 * writes bind values by position, in the order of kColumns. Emptying the latest table loses its
 * viewed, deleted and confirmed flags, so a caller that carries them over needs get_all_flags
 * before delete_all_latest, and must insert the new rows before
 * delete_orphan_notification_history.
 */
#include "entities/duplicate_code.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tw::entities {

namespace {

// The clone record's columns in table order, each with its field: the one list from which the
// insert statement, the decoding (plain or under the "history_" prefix) and the JSON form come.
using Field =
    std::variant<int64_t DuplicateCode::*, int32_t DuplicateCode::*, float DuplicateCode::*,
                 bool DuplicateCode::*, std::string DuplicateCode::*,
                 std::optional<std::string> DuplicateCode::*>;

// Ties a column name to a typed member pointer, so that one loop over the table can read, bind or
// print fields of different types through std::visit.
struct Column {
    std::string_view name;
    Field field;
    bool in_history = true;  // repeated as history_<name> by the joined selects
};

// Each name here must be a column of both duplicate_code_latest and
// duplicate_code_notification_history, because the same list builds the inserts for both.
// Reordering entries is harmless to the decoders, which go by name, and to the inserts, which take
// names and values from the same walk.
constexpr Column kColumns[] = {
    {"id", &DuplicateCode::id},
    {"created_at", &DuplicateCode::created_at},
    {"updated_at", &DuplicateCode::updated_at},
    {"analyzed_at", &DuplicateCode::analyzed_at},
    {"max_not_first_new_at", &DuplicateCode::max_not_first_new_at},
    {"max_last_mod_at", &DuplicateCode::max_last_mod_at},
    {"max_last_super_evil_at", &DuplicateCode::max_last_super_evil_at},
    {"max_last_update_at", &DuplicateCode::max_last_update_at},
    {"project_id", &DuplicateCode::project_id},
    {"project_analysis_history_id", &DuplicateCode::project_analysis_history_id, false},
    {"tw_id", &DuplicateCode::tw_id},
    {"json_filepath", &DuplicateCode::json_filepath},
    {"issue_level", &DuplicateCode::issue_level},
    {"pickup_point", &DuplicateCode::pickup_point},
    {"pickup_point_level", &DuplicateCode::pickup_point_level},
    {"similar_statements", &DuplicateCode::similar_statements},
    {"similarity_score", &DuplicateCode::similarity_score},
    {"detected_files", &DuplicateCode::detected_files},
    {"inconsistent", &DuplicateCode::inconsistent},
    {"watched", &DuplicateCode::watched},
    {"confirmed", &DuplicateCode::confirmed},
    {"same_as_parent", &DuplicateCode::same_as_parent},
    {"viewed", &DuplicateCode::viewed},
    {"deleted", &DuplicateCode::deleted},
    {"version", &DuplicateCode::version},
};
constexpr size_t kColumnCount = std::size(kColumns);

// The name each column is read under: its own, or history_<name> (empty where not repeated).
using ColumnNames = std::array<std::string, kColumnCount>;

// Built on first use and then shared by every decode, so reading a row formats no names. Index i
// here is index i of kColumns.
const ColumnNames& plain_names() {
    static const ColumnNames names = [] {
        ColumnNames n;
        for (size_t i = 0; i < kColumnCount; ++i) n[i] = std::string(kColumns[i].name);
        return n;
    }();
    return names;
}

const ColumnNames& history_names() {
    static const ColumnNames names = [] {
        ColumnNames n;
        // A column left out keeps its empty string and its place, so the indexes still match
        // kColumns; read_columns and to_json skip the empty names.
        for (size_t i = 0; i < kColumnCount; ++i)
            if (kColumns[i].in_history) n[i] = fmt::format("history_{}", kColumns[i].name);
        return n;
    }();
    return names;
}

// "dcl.id AS history_id, dcl.created_at AS history_created_at, ...".
const std::string& history_aliases() {
    // The aliases repeat columns of the same dcl row under a second name; no other table is read
    // for them. They let one result row fill both the plain fields and the nested history record.
    static const std::string sql = [] {
        std::vector<std::string> parts;
        for (size_t i = 0; i < kColumnCount; ++i)
            if (kColumns[i].in_history)
                parts.push_back(fmt::format("dcl.{} AS {}", kColumns[i].name, history_names()[i]));
        return fmt::format("{}", fmt::join(parts, ", "));
    }();
    return sql;
}

// The 8 plain columns, the comment and the history_ columns, for the clone list.
std::string select_summary_with_history(const char* table) {
    // The table name is spliced into the text, since SQL cannot bind one as a parameter, so pass
    // only fixed names. The outer join keeps clones that have no comment; their comment column is
    // then NULL, which decode_joined reads with opt_text.
    return fmt::format(
        "SELECT dcl.id, dcl.created_at, dcl.updated_at, dcl.analyzed_at, dcl.project_id, "
        "dcl.project_analysis_history_id, dcl.tw_id, dcl.version, dcm.content AS comment, {} "
        "FROM {} dcl LEFT OUTER JOIN duplicate_code_comments dcm ON dcl.tw_id = dcm.tw_id",
        history_aliases(), table);
}

// Every column, the comment and the history_ columns, for one clone and its snapshots.
std::string select_all_with_history(const char* table) {
    // Ends without a WHERE so that callers can append their own, with the clone table known as
    // dcl. decode_joined takes the same plain columns from this as from the summary form; the rest
    // of the record reaches it through the history_ names.
    return fmt::format(
        "SELECT dcl.*, dcm.content AS comment, {} FROM {} dcl LEFT OUTER JOIN "
        "duplicate_code_comments dcm ON dcl.tw_id = dcm.tw_id",
        history_aliases(), table);
}

// The overloads of read_into are chosen by the type of the field, which is how read_columns picks
// the right Row getter without a switch.
Status read_into(const db::Row& r, std::string_view name, int64_t& v) {
    TW_ASSIGN_OR_RETURN(v, r.i64(name));
    return {};
}
Status read_into(const db::Row& r, std::string_view name, int32_t& v) {
    TW_ASSIGN_OR_RETURN(v, r.i32(name));
    return {};
}
// SQLite holds reals as doubles. A float widened on insert, such as 0.85 stored as
// 0.8500000238418579, narrows back to the very same float here.
Status read_into(const db::Row& r, std::string_view name, float& v) {
    TW_ASSIGN_OR_RETURN(double value, r.real(name));
    v = static_cast<float>(value);
    return {};
}
Status read_into(const db::Row& r, std::string_view name, bool& v) {
    TW_ASSIGN_OR_RETURN(v, r.boolean(name));
    return {};
}
Status read_into(const db::Row& r, std::string_view name, std::string& v) {
    TW_ASSIGN_OR_RETURN(v, r.text(name));
    return {};
}
Status read_into(const db::Row& r, std::string_view name, std::optional<std::string>& v) {
    TW_ASSIGN_OR_RETURN(v, r.opt_text(name));
    return {};
}

// Reads every column that has a name in `names` into `d`.
Status read_columns(const db::Row& r, const ColumnNames& names, DuplicateCode& d) {
    for (size_t i = 0; i < kColumnCount; ++i) {
        if (names[i].empty()) continue;
        // The lambda is compiled for every alternative of Field: a new field type needs a
        // read_into overload here and a matching SqlValue constructor for insert, or the build
        // fails.
        TW_TRY(std::visit([&](auto member) { return read_into(r, names[i], d.*member); },
                          kColumns[i].field));
    }
    return {};
}

Result<DuplicateCode> decode(const db::Row& r) {
    DuplicateCode d;
    TW_TRY(read_columns(r, plain_names(), d));
    return d;
}

// Reads the plain columns one by one, because the summary select does not return all of them under
// their own names; the full record is filled from the history_ names instead.
Result<DuplicateCodeLatestJoined> decode_joined(const db::Row& r) {
    DuplicateCodeLatestJoined j;
    TW_ASSIGN_OR_RETURN(j.id, r.i64("id"));
    TW_ASSIGN_OR_RETURN(j.created_at, r.text("created_at"));
    TW_ASSIGN_OR_RETURN(j.updated_at, r.text("updated_at"));
    TW_ASSIGN_OR_RETURN(j.analyzed_at, r.text("analyzed_at"));
    TW_ASSIGN_OR_RETURN(j.project_id, r.i64("project_id"));
    TW_ASSIGN_OR_RETURN(j.project_analysis_history_id, r.i64("project_analysis_history_id"));
    TW_ASSIGN_OR_RETURN(j.tw_id, r.text("tw_id"));
    TW_ASSIGN_OR_RETURN(j.version, r.text("version"));
    TW_ASSIGN_OR_RETURN(j.comment, r.opt_text("comment"));
    TW_TRY(read_columns(r, history_names(), j.history));
    // This column has no history_ alias, so read_columns leaves it unset in the nested record;
    // both halves come from one row, so the plain value is the right one.
    j.history.project_analysis_history_id = j.project_analysis_history_id;
    return j;
}

// A 32-bit score goes out as its shortest decimal form (0.85, not 0.8500000238418579): widening
// the float itself to a JSON double would print the binary approximation's tail.
Json field_json(float value) {
    // Infinity and NaN have no decimal digits to shorten and go to Json as they are.
    if (!std::isfinite(value)) return Json(value);
    // fmt writes the fewest digits that still identify the float, and strtod turns them into the
    // nearest double. fmt always writes a point, so this relies on a C numeric locale that reads
    // one.
    return Json(std::strtod(fmt::format("{}", value).c_str(), nullptr));
}
Json field_json(const std::optional<std::string>& value) {
    return optional_to_json(value);
}
template <class T>
Json field_json(const T& value) {
    return Json(value);
}

Result<DuplicateCodeJsonPath> decode_path(const db::Row& r) {
    DuplicateCodeJsonPath p;
    TW_ASSIGN_OR_RETURN(p.tw_id, r.text("tw_id"));
    TW_ASSIGN_OR_RETURN(p.json_filepath, r.text("json_filepath"));
    return p;
}

Result<DuplicateCodeComment> decode_comment(const db::Row& r) {
    DuplicateCodeComment c;
    TW_ASSIGN_OR_RETURN(c.id, r.i64("id"));
    TW_ASSIGN_OR_RETURN(c.created_at, r.text("created_at"));
    TW_ASSIGN_OR_RETURN(c.updated_at, r.text("updated_at"));
    TW_ASSIGN_OR_RETURN(c.project_id, r.i64("project_id"));
    TW_ASSIGN_OR_RETURN(c.tw_id, r.text("tw_id"));
    TW_ASSIGN_OR_RETURN(c.content, r.text("content"));
    return c;
}

Result<DuplicateCodeFlags> decode_flags(const db::Row& r) {
    DuplicateCodeFlags f;
    TW_ASSIGN_OR_RETURN(f.tw_id, r.text("tw_id"));
    TW_ASSIGN_OR_RETURN(f.viewed, r.boolean("viewed"));
    TW_ASSIGN_OR_RETURN(f.deleted, r.boolean("deleted"));
    TW_ASSIGN_OR_RETURN(f.confirmed, r.boolean("confirmed"));
    return f;
}

// The affected row count is dropped, so an update or delete that matches no row, for example with
// an unknown id, still counts as success.
Status exec(db::Executor ex, const std::string& sql, const db::Params& params) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute(sql, params));
        return {};
    });
}

// "INSERT INTO <table> (<every column but id>) VALUES (?, ...)".
std::string insert_statement(const char* table) {
    std::vector<std::string_view> names;
    // Skips id by name, exactly as insert does; the two loops must leave out the same columns or
    // values would land under the wrong names.
    for (const Column& col : kColumns)
        if (col.name != "id") names.push_back(col.name);
    // One mark for each name: the 25 columns without id give 24 names and 24 marks.
    std::vector<std::string_view> marks(names.size(), "?");
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(names, ", "),
                       fmt::join(marks, ", "));
}

// `sql` must come from insert_statement. Returns the row id that SQLite reports for the new row,
// as the record's own id is never bound.
Result<int64_t> insert(db::Executor ex, const std::string& sql, const NewDuplicateCode& d) {
    db::Params params;
    params.reserve(kColumnCount - 1);
    for (const Column& col : kColumns)
        if (col.name != "id")
            std::visit([&](auto member) { params.emplace_back(d.*member); }, col.field);
    return ex.run([&](db::Connection& c) -> Result<int64_t> {
        TW_ASSIGN_OR_RETURN(db::ExecResult r, c.execute(sql, params));
        return r.last_insert_id;
    });
}

}  // namespace

// The nested record is flattened: its fields become top-level keys such as history_tw_id beside
// the plain tw_id, and project_analysis_history_id appears once, under its plain name.
Json DuplicateCodeLatestJoined::to_json() const {
    Json j{
        {"id", id},
        {"created_at", created_at},
        {"updated_at", updated_at},
        {"analyzed_at", analyzed_at},
        {"project_id", project_id},
        {"project_analysis_history_id", project_analysis_history_id},
        {"tw_id", tw_id},
        {"version", version},
        {"comment", optional_to_json(comment)},
    };
    const ColumnNames& names = history_names();
    for (size_t i = 0; i < kColumnCount; ++i) {
        if (names[i].empty()) continue;
        j[names[i]] =
            std::visit([&](auto member) { return field_json(history.*member); }, kColumns[i].field);
    }
    return j;
}

namespace duplicate_code {

// A missing id is the error kNotFound, not an empty result, since fetch_one demands a row.
Result<DuplicateCode> get_one(db::Executor ex, int64_t id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_one<DuplicateCode>("SELECT * FROM duplicate_code_latest WHERE id = ?", {id},
                                          decode);
    });
}

Result<DuplicateCode> get_one_by_tw_id(db::Executor ex, const std::string& tw_id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_one<DuplicateCode>("SELECT * FROM duplicate_code_latest WHERE tw_id = ?",
                                          {tw_id}, decode);
    });
}

Result<std::vector<DuplicateCodeLatestJoined>> get_latest_joined_list(db::Executor ex,
                                                                      int64_t project_id) {
    // Built once, on the first call. Unconfirmed clones (0) sort before confirmed ones (1), then
    // by updated_at descending; watched and issue_level only settle ties between equal updated_at
    // values. Rows marked deleted are not filtered out.
    static const std::string sql =
        select_summary_with_history("duplicate_code_latest") +
        " WHERE dcl.project_id = ? ORDER BY dcl.confirmed ASC, dcl.updated_at DESC, "
        "dcl.watched DESC, dcl.issue_level DESC";
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<DuplicateCodeLatestJoined>(sql, {project_id}, decode_joined);
    });
}

Result<DuplicateCodeLatestJoined> get_latest_joined(db::Executor ex, int64_t id) {
    static const std::string sql =
        select_all_with_history("duplicate_code_latest") + " WHERE dcl.id = ?";
    return ex.run([&](db::Connection& c) {
        return c.fetch_one<DuplicateCodeLatestJoined>(sql, {id}, decode_joined);
    });
}

// Takes a tw_id rather than a row id, because one clone can have many snapshots, each with an id
// of its own. No snapshots gives an empty list, not an error.
Result<std::vector<DuplicateCodeLatestJoined>> get_notification_history_joined_list(
    db::Executor ex, const std::string& tw_id) {
    static const std::string sql = select_all_with_history("duplicate_code_notification_history") +
                                   " WHERE dcl.tw_id = ? ORDER BY dcl.created_at ASC";
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<DuplicateCodeLatestJoined>(sql, {tw_id}, decode_joined);
    });
}

// Only sets a flag: the row stays in the table, so the selects by id still find it and its
// snapshots do not become orphans.
Status soft_delete(db::Executor ex, int64_t id) {
    return exec(ex, "UPDATE duplicate_code_latest SET deleted = true WHERE id = ?;", {id});
}

// The flip happens inside one UPDATE, with no earlier read whose value could go stale. Any value
// other than 0, NULL included, becomes 0; calling it twice on a row holding 0 or 1 restores it.
Status toggle_watched(db::Executor ex, int64_t id) {
    return exec(ex,
                "UPDATE duplicate_code_latest SET watched = CASE WHEN watched = 0 THEN 1 ELSE 0 "
                "END WHERE id = ?",
                {id});
}

Status toggle_confirmed(db::Executor ex, int64_t id) {
    return exec(ex,
                "UPDATE duplicate_code_latest SET confirmed = CASE WHEN confirmed = 0 THEN 1 ELSE "
                "0 END WHERE id = ?",
                {id});
}

// Goes one way only, so repeating the call changes nothing.
Status set_viewed(db::Executor ex, int64_t id) {
    return exec(ex, "UPDATE duplicate_code_latest SET viewed = 1 WHERE id = ?;", {id});
}

// The comparison with true matches exactly 1, which is what insert and toggle_watched store; this
// is narrower than Row::boolean, which takes any non-zero integer as true.
Result<std::vector<DuplicateCodeJsonPath>> get_watched_json_paths(db::Executor ex,
                                                                  int64_t project_id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<DuplicateCodeJsonPath>(
            "\n    SELECT\n      tw_id,\n      json_filepath\n    FROM\n      "
            "duplicate_code_latest\n    WHERE\n      project_id = ?\n      AND\n      watched = "
            "true\n  ",
            {project_id}, decode_path);
    });
}

Result<std::vector<DuplicateCodeJsonPath>> get_deleted_json_paths(db::Executor ex,
                                                                  int64_t project_id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<DuplicateCodeJsonPath>(
            "\n    SELECT\n      tw_id,\n      json_filepath\n      FROM\n      "
            "duplicate_code_latest\n    WHERE\n      project_id = ?\n      AND\n      deleted = "
            "true\n  ",
            {project_id}, decode_path);
    });
}

// Having no comment is a normal outcome and gives an empty optional; an error means that the query
// or the decoding failed.
Result<std::optional<DuplicateCodeComment>> get_comment(db::Executor ex, int64_t project_id,
                                                        const std::string& tw_id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_optional<DuplicateCodeComment>(
            "SELECT * FROM duplicate_code_comments WHERE project_id = ? AND tw_id = ?;",
            {project_id, tw_id}, decode_comment);
    });
}

Status upsert_comment(db::Executor ex, int64_t project_id, const std::string& tw_id,
                      const std::string& content, const Clock& clock) {
    // Read once, so that a new comment gets identical created_at and updated_at values.
    std::string now = local_datetime(clock.now());
    return ex.run([&](db::Connection& c) -> Status {
        // Passes on the connection already in hand instead of `ex`, so the look-up and the write
        // that depends on it share one connection.
        TW_ASSIGN_OR_RETURN(auto existing, get_comment(c, project_id, tw_id));
        if (!existing) {
            TW_TRY(
                c.execute("INSERT INTO duplicate_code_comments (created_at, updated_at, "
                          "project_id, tw_id, content) VALUES (?, ?, ?, ?, ?)",
                          {now, now, project_id, tw_id, content}));
        } else {
            // Addresses the row by the id just read and leaves created_at alone, so the time of
            // the first comment survives edits.
            TW_TRY(c.execute(
                "UPDATE duplicate_code_comments SET updated_at = ?, content = ? WHERE id = ?",
                {now, content, existing->id}));
        }
        return {};
    });
}

// Covers the clones of all projects; each entry carries its tw_id, by which flags can be matched
// to rows inserted later under new ids.
Result<std::vector<DuplicateCodeFlags>> get_all_flags(db::Executor ex) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<DuplicateCodeFlags>(
            "SELECT tw_id, viewed, deleted, confirmed FROM duplicate_code_latest", {},
            decode_flags);
    });
}

// Empties the table for every project at once, not just one.
Status delete_all_latest(db::Executor ex) {
    return exec(ex, "DELETE FROM duplicate_code_latest", {});
}

Result<int64_t> insert_latest(db::Executor ex, const NewDuplicateCode& row) {
    static const std::string sql = insert_statement("duplicate_code_latest");
    return insert(ex, sql, row);
}

Result<int64_t> insert_notification_history(db::Executor ex, const NewDuplicateCode& row) {
    static const std::string sql = insert_statement("duplicate_code_notification_history");
    return insert(ex, sql, row);
}

// The outer join gives a NULL dcl.id where no current clone shares the tw_id. With snapshots for
// A, A and B and only A in the latest table, B's snapshot goes. While the latest table is empty
// every snapshot counts as an orphan, so running this then would erase the whole history.
Status delete_orphan_notification_history(db::Executor ex) {
    return exec(ex,
                "DELETE FROM duplicate_code_notification_history WHERE id IN (SELECT dcnh.id FROM "
                "duplicate_code_notification_history dcnh LEFT OUTER JOIN duplicate_code_latest "
                "dcl ON dcnh.tw_id = dcl.tw_id WHERE dcl.id IS NULL)",
                {});
}

}  // namespace duplicate_code
}  // namespace tw::entities
