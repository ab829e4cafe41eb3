#include "entities/duplicate_code.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tw::entities {

namespace {

// The 24 columns of dcl repeated under "history_" names by both joined selects.
constexpr const char* kHistoryColumns =
    "dcl.id AS history_id, dcl.created_at AS history_created_at, "
    "dcl.updated_at AS history_updated_at, dcl.analyzed_at AS history_analyzed_at, "
    "dcl.max_not_first_new_at AS history_max_not_first_new_at, "
    "dcl.max_last_mod_at AS history_max_last_mod_at, "
    "dcl.max_last_super_evil_at AS history_max_last_super_evil_at, "
    "dcl.max_last_update_at AS history_max_last_update_at, "
    "dcl.project_id AS history_project_id, dcl.tw_id AS history_tw_id, "
    "dcl.json_filepath AS history_json_filepath, dcl.issue_level AS history_issue_level, "
    "dcl.pickup_point AS history_pickup_point, "
    "dcl.pickup_point_level AS history_pickup_point_level, "
    "dcl.similar_statements AS history_similar_statements, "
    "dcl.similarity_score AS history_similarity_score, "
    "dcl.detected_files AS history_detected_files, dcl.inconsistent AS history_inconsistent, "
    "dcl.watched AS history_watched, dcl.confirmed AS history_confirmed, "
    "dcl.same_as_parent AS history_same_as_parent, dcl.viewed AS history_viewed, "
    "dcl.deleted AS history_deleted, dcl.version AS history_version";

// Joined select A: the plain columns, the comment, the history_ columns.
std::string joined_select_a(const char* table) {
    return fmt::format(
        "SELECT dcl.id, dcl.created_at, dcl.updated_at, dcl.analyzed_at, dcl.project_id, "
        "dcl.project_analysis_history_id, dcl.tw_id, dcl.version, dcm.content AS comment, {} "
        "FROM {} dcl LEFT OUTER JOIN duplicate_code_comments dcm ON dcl.tw_id = dcm.tw_id",
        kHistoryColumns, table);
}

// Joined select B: every column of dcl, the comment, the history_ columns.
std::string joined_select_b(const char* table) {
    return fmt::format(
        "SELECT dcl.*, dcm.content AS comment, {} FROM {} dcl LEFT OUTER JOIN "
        "duplicate_code_comments dcm ON dcl.tw_id = dcm.tw_id",
        kHistoryColumns, table);
}

Result<DuplicateCode> decode(const db::Row& r) {
    DuplicateCode d;
    TW_ASSIGN_OR_RETURN(d.id, r.i64("id"));
    TW_ASSIGN_OR_RETURN(d.created_at, r.text("created_at"));
    TW_ASSIGN_OR_RETURN(d.updated_at, r.text("updated_at"));
    TW_ASSIGN_OR_RETURN(d.analyzed_at, r.text("analyzed_at"));
    TW_ASSIGN_OR_RETURN(d.max_not_first_new_at, r.text("max_not_first_new_at"));
    TW_ASSIGN_OR_RETURN(d.max_last_mod_at, r.opt_text("max_last_mod_at"));
    TW_ASSIGN_OR_RETURN(d.max_last_super_evil_at, r.opt_text("max_last_super_evil_at"));
    TW_ASSIGN_OR_RETURN(d.max_last_update_at, r.opt_text("max_last_update_at"));
    TW_ASSIGN_OR_RETURN(d.project_id, r.i64("project_id"));
    TW_ASSIGN_OR_RETURN(d.project_analysis_history_id, r.i64("project_analysis_history_id"));
    TW_ASSIGN_OR_RETURN(d.tw_id, r.text("tw_id"));
    TW_ASSIGN_OR_RETURN(d.json_filepath, r.text("json_filepath"));
    TW_ASSIGN_OR_RETURN(d.issue_level, r.i32("issue_level"));
    TW_ASSIGN_OR_RETURN(d.pickup_point, r.i32("pickup_point"));
    TW_ASSIGN_OR_RETURN(d.pickup_point_level, r.text("pickup_point_level"));
    TW_ASSIGN_OR_RETURN(d.similar_statements, r.i32("similar_statements"));
    TW_ASSIGN_OR_RETURN(double score, r.real("similarity_score"));
    d.similarity_score = static_cast<float>(score);
    TW_ASSIGN_OR_RETURN(d.detected_files, r.text("detected_files"));
    TW_ASSIGN_OR_RETURN(d.inconsistent, r.boolean("inconsistent"));
    TW_ASSIGN_OR_RETURN(d.watched, r.boolean("watched"));
    TW_ASSIGN_OR_RETURN(d.viewed, r.boolean("viewed"));
    TW_ASSIGN_OR_RETURN(d.deleted, r.boolean("deleted"));
    TW_ASSIGN_OR_RETURN(d.version, r.text("version"));
    TW_ASSIGN_OR_RETURN(d.confirmed, r.boolean("confirmed"));
    TW_ASSIGN_OR_RETURN(d.same_as_parent, r.boolean("same_as_parent"));
    return d;
}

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
    TW_ASSIGN_OR_RETURN(j.history_id, r.i64("history_id"));
    TW_ASSIGN_OR_RETURN(j.history_created_at, r.text("history_created_at"));
    TW_ASSIGN_OR_RETURN(j.history_updated_at, r.text("history_updated_at"));
    TW_ASSIGN_OR_RETURN(j.history_analyzed_at, r.text("history_analyzed_at"));
    TW_ASSIGN_OR_RETURN(j.history_max_not_first_new_at, r.opt_text("history_max_not_first_new_at"));
    TW_ASSIGN_OR_RETURN(j.history_max_last_mod_at, r.opt_text("history_max_last_mod_at"));
    TW_ASSIGN_OR_RETURN(j.history_max_last_super_evil_at,
                        r.opt_text("history_max_last_super_evil_at"));
    TW_ASSIGN_OR_RETURN(j.history_max_last_update_at, r.opt_text("history_max_last_update_at"));
    TW_ASSIGN_OR_RETURN(j.history_project_id, r.i64("history_project_id"));
    TW_ASSIGN_OR_RETURN(j.history_tw_id, r.text("history_tw_id"));
    TW_ASSIGN_OR_RETURN(j.history_json_filepath, r.text("history_json_filepath"));
    TW_ASSIGN_OR_RETURN(j.history_issue_level, r.i32("history_issue_level"));
    TW_ASSIGN_OR_RETURN(j.history_pickup_point, r.i32("history_pickup_point"));
    TW_ASSIGN_OR_RETURN(j.history_pickup_point_level, r.text("history_pickup_point_level"));
    TW_ASSIGN_OR_RETURN(j.history_similar_statements, r.i32("history_similar_statements"));
    TW_ASSIGN_OR_RETURN(double score, r.real("history_similarity_score"));
    j.history_similarity_score = static_cast<float>(score);
    TW_ASSIGN_OR_RETURN(j.history_detected_files, r.text("history_detected_files"));
    TW_ASSIGN_OR_RETURN(j.history_inconsistent, r.boolean("history_inconsistent"));
    TW_ASSIGN_OR_RETURN(j.history_watched, r.boolean("history_watched"));
    TW_ASSIGN_OR_RETURN(j.history_confirmed, r.boolean("history_confirmed"));
    TW_ASSIGN_OR_RETURN(j.history_same_as_parent, r.boolean("history_same_as_parent"));
    TW_ASSIGN_OR_RETURN(j.history_viewed, r.boolean("history_viewed"));
    TW_ASSIGN_OR_RETURN(j.history_deleted, r.boolean("history_deleted"));
    TW_ASSIGN_OR_RETURN(j.history_version, r.text("history_version"));
    return j;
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

Status exec(db::Executor ex, const std::string& sql, const db::Params& params) {
    return ex.run([&](db::Connection& c) -> Status {
        TW_TRY(c.execute(sql, params));
        return {};
    });
}

Result<int64_t> insert(db::Executor ex, const char* table, const NewDuplicateCode& d) {
    std::string sql = fmt::format(
        "INSERT INTO {} (created_at, updated_at, analyzed_at, max_not_first_new_at, "
        "max_last_mod_at, max_last_super_evil_at, max_last_update_at, project_id, "
        "project_analysis_history_id, tw_id, json_filepath, issue_level, pickup_point, "
        "pickup_point_level, similar_statements, similarity_score, detected_files, inconsistent, "
        "watched, confirmed, same_as_parent, viewed, deleted, version) VALUES (?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        table);
    db::Params params{d.created_at,
                      d.updated_at,
                      d.analyzed_at,
                      d.max_not_first_new_at,
                      d.max_last_mod_at,
                      d.max_last_super_evil_at,
                      d.max_last_update_at,
                      d.project_id,
                      d.project_analysis_history_id,
                      d.tw_id,
                      d.json_filepath,
                      d.issue_level,
                      d.pickup_point,
                      d.pickup_point_level,
                      d.similar_statements,
                      d.similarity_score,
                      d.detected_files,
                      d.inconsistent,
                      d.watched,
                      d.confirmed,
                      d.same_as_parent,
                      d.viewed,
                      d.deleted,
                      d.version};
    return ex.run([&](db::Connection& c) -> Result<int64_t> {
        TW_ASSIGN_OR_RETURN(db::ExecResult r, c.execute(sql, params));
        return r.last_insert_id;
    });
}

// A 32-bit score goes out as its shortest decimal form (0.85, not 0.8500000238418579): widening
// the float itself to a JSON double would print the binary approximation's tail.
Json float_to_json(float value) {
    if (!std::isfinite(value)) return Json(value);
    return Json(std::strtod(fmt::format("{}", value).c_str(), nullptr));
}

}  // namespace

Json DuplicateCodeLatestJoined::to_json() const {
    return Json{
        {"id", id},
        {"created_at", created_at},
        {"updated_at", updated_at},
        {"analyzed_at", analyzed_at},
        {"project_id", project_id},
        {"project_analysis_history_id", project_analysis_history_id},
        {"tw_id", tw_id},
        {"version", version},
        {"comment", optional_to_json(comment)},
        {"history_id", history_id},
        {"history_created_at", history_created_at},
        {"history_updated_at", history_updated_at},
        {"history_analyzed_at", history_analyzed_at},
        {"history_max_not_first_new_at", optional_to_json(history_max_not_first_new_at)},
        {"history_max_last_mod_at", optional_to_json(history_max_last_mod_at)},
        {"history_max_last_super_evil_at", optional_to_json(history_max_last_super_evil_at)},
        {"history_max_last_update_at", optional_to_json(history_max_last_update_at)},
        {"history_project_id", history_project_id},
        {"history_tw_id", history_tw_id},
        {"history_json_filepath", history_json_filepath},
        {"history_issue_level", history_issue_level},
        {"history_pickup_point", history_pickup_point},
        {"history_pickup_point_level", history_pickup_point_level},
        {"history_similar_statements", history_similar_statements},
        {"history_similarity_score", float_to_json(history_similarity_score)},
        {"history_detected_files", history_detected_files},
        {"history_inconsistent", history_inconsistent},
        {"history_watched", history_watched},
        {"history_confirmed", history_confirmed},
        {"history_same_as_parent", history_same_as_parent},
        {"history_viewed", history_viewed},
        {"history_deleted", history_deleted},
        {"history_version", history_version},
    };
}

namespace duplicate_code {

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
    static const std::string sql =
        joined_select_a("duplicate_code_latest") +
        " WHERE dcl.project_id = ? ORDER BY dcl.confirmed ASC, dcl.updated_at DESC, "
        "dcl.watched DESC, dcl.issue_level DESC";
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<DuplicateCodeLatestJoined>(sql, {project_id}, decode_joined);
    });
}

Result<DuplicateCodeLatestJoined> get_latest_joined(db::Executor ex, int64_t id) {
    static const std::string sql = joined_select_b("duplicate_code_latest") + " WHERE dcl.id = ?";
    return ex.run([&](db::Connection& c) {
        return c.fetch_one<DuplicateCodeLatestJoined>(sql, {id}, decode_joined);
    });
}

Result<std::vector<DuplicateCodeLatestJoined>> get_notification_history_joined_list(
    db::Executor ex, const std::string& tw_id) {
    static const std::string sql = joined_select_b("duplicate_code_notification_history") +
                                   " WHERE dcl.tw_id = ? ORDER BY dcl.created_at ASC";
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<DuplicateCodeLatestJoined>(sql, {tw_id}, decode_joined);
    });
}

Status soft_delete(db::Executor ex, int64_t id) {
    return exec(ex, "UPDATE duplicate_code_latest SET deleted = true WHERE id = ?;", {id});
}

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

Status set_viewed(db::Executor ex, int64_t id) {
    return exec(ex, "UPDATE duplicate_code_latest SET viewed = 1 WHERE id = ?;", {id});
}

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
    std::string now = local_datetime(clock.now());
    return ex.run([&](db::Connection& c) -> Status {
        TW_ASSIGN_OR_RETURN(auto existing, get_comment(c, project_id, tw_id));
        if (!existing) {
            TW_TRY(
                c.execute("INSERT INTO duplicate_code_comments (created_at, updated_at, "
                          "project_id, tw_id, content) VALUES (?, ?, ?, ?, ?)",
                          {now, now, project_id, tw_id, content}));
        } else {
            TW_TRY(c.execute(
                "UPDATE duplicate_code_comments SET updated_at = ?, content = ? WHERE id = ?",
                {now, content, existing->id}));
        }
        return {};
    });
}

Result<std::vector<DuplicateCodeFlags>> get_all_flags(db::Executor ex) {
    return ex.run([&](db::Connection& c) {
        return c.fetch_all<DuplicateCodeFlags>(
            "SELECT tw_id, viewed, deleted, confirmed FROM duplicate_code_latest", {},
            decode_flags);
    });
}

Status delete_all_latest(db::Executor ex) {
    return exec(ex, "DELETE FROM duplicate_code_latest", {});
}

Result<int64_t> insert_latest(db::Executor ex, const NewDuplicateCode& row) {
    return insert(ex, "duplicate_code_latest", row);
}

Result<int64_t> insert_notification_history(db::Executor ex, const NewDuplicateCode& row) {
    return insert(ex, "duplicate_code_notification_history", row);
}

Status delete_orphan_notification_history(db::Executor ex) {
    return exec(ex,
                "DELETE FROM duplicate_code_notification_history WHERE id IN (SELECT dcnh.id FROM "
                "duplicate_code_notification_history dcnh LEFT OUTER JOIN duplicate_code_latest "
                "dcl ON dcnh.tw_id = dcl.tw_id WHERE dcl.id IS NULL)",
                {});
}

}  // namespace duplicate_code
}  // namespace tw::entities
