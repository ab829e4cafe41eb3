/*
 * Stores and reads the rows of `project_ignore_rules`, one SQL statement per function, run through
 * the caller's executor. Both queries turn their rows into records with the shared decode, and
 * create stamps the times itself. Nothing is cached between calls, so each read goes to the
 * database.
 */
#include "entities/project_ignore_rule.h"

#include <fmt/format.h>

namespace tw::entities {

namespace {

// Columns are looked up by name, so the `SELECT *` queries don't depend on the column order of the
// table. The first column that can't be read ends the decoding with its error, and no half-filled
// rule is returned.
Result<ProjectIgnoreRule> decode(const db::Row& r) {
    ProjectIgnoreRule rule;
    TW_ASSIGN_OR_RETURN(rule.id, r.i64("id"));
    TW_ASSIGN_OR_RETURN(rule.created_at, r.text("created_at"));
    TW_ASSIGN_OR_RETURN(rule.updated_at, r.text("updated_at"));
    TW_ASSIGN_OR_RETURN(rule.project_id, r.i64("project_id"));
    TW_ASSIGN_OR_RETURN(rule.path, r.text("path"));
    return rule;
}

}  // namespace

Json ProjectIgnoreRule::to_json() const {
    return Json{{"id", id},
                {"created_at", created_at},
                {"updated_at", updated_at},
                {"project_id", project_id},
                {"path", path}};
}

namespace project_ignore_rule {

// created_at is the only sort key, so rules with the same created_at come back in no fixed order.
Result<std::vector<ProjectIgnoreRule>> get_all_by_project_id(db::Executor ex, int64_t project_id) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<ProjectIgnoreRule>(
            "\n    SELECT\n      *\n    FROM\n      project_ignore_rules\n    WHERE\n      "
            "project_id = ?\n    ORDER BY\n      created_at DESC\n  ",
            {project_id}, decode);
    });
}

// There is no ORDER BY, and create makes no check of its own for an existing path, so with
// duplicate rows nothing here decides which one is returned.
Result<std::optional<ProjectIgnoreRule>> get_by_project_id_and_path(db::Executor ex,
                                                                    int64_t project_id,
                                                                    const std::string& path) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_optional<ProjectIgnoreRule>(
            "SELECT * FROM project_ignore_rules WHERE project_id = ? AND path = ?;",
            {project_id, path}, decode);
    });
}

Result<int64_t> create(db::Executor ex, int64_t project_id, const std::string& path,
                       const Clock& clock) {
    // The clock is read once, so created_at and updated_at of a new row are equal.
    std::string now = local_datetime(clock.now());
    return ex.run([&](db::Connection& c) -> Result<int64_t> {
        TW_ASSIGN_OR_RETURN(db::ExecResult r,
                            c.execute("INSERT INTO project_ignore_rules (created_at, updated_at, "
                                      "project_id, path) VALUES (?, ?, ?, ?);",
                                      {now, now, project_id, path}));
        return r.last_insert_id;
    });
}

// A `?` stands for a single value, so a list of varying length is written into the text: {3, 7}
// gives `IN (3, 7)`, and an empty list gives `IN ()`.
Status delete_by_ids(db::Executor ex, const std::vector<int64_t>& ids) {
    // The ids are integers, so the text can only hold digits, signs, commas and blanks.
    std::string sql =
        fmt::format("DELETE FROM project_ignore_rules WHERE id IN ({});", fmt::join(ids, ", "));
    return ex.run([&](db::Connection& c) -> Status {
        // An id without a row is no error, and the number of deleted rows is not reported.
        TW_TRY(c.execute(sql));
        return {};
    });
}

Status delete_by_project_id(db::Executor ex, int64_t project_id) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute("DELETE FROM project_ignore_rules WHERE project_id = ?;", {project_id}));
        return {};
    });
}

}  // namespace project_ignore_rule
}  // namespace tw::entities
