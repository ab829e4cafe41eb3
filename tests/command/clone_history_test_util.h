// Rows for the clone and history command tests, written straight into a migrated database with
// SQL, so that the tests do not lean on the writers they check against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/db_test_util.h"

namespace tw::test {

// One row of a clone table; the defaults make a plain, unmarked group.
struct CloneRow {
    CloneRow(std::string tw, int64_t project = 0) : tw_id(std::move(tw)), project_id(project) {}

    std::string tw_id;
    int64_t project_id = 0;
    int confirmed = 0;
    std::string updated_at = "2024-05-01 10:00:00";
    int watched = 0;
    int issue_level = 1;
    int deleted = 0;
    int viewed = 0;
    std::string created_at = "2024-05-01 10:00:00";
    std::optional<std::string> max_last_mod_at;
    int64_t history_id = 1;
};

// A database fixture (MigratedDb or one built on it) with the helpers that seed it.
template <class Base = MigratedDb>
class Seeded : public Base {
  protected:
    // Runs an insert and answers the new row's id.
    int64_t insert(const std::string& sql, const db::Params& params) {
        auto conn = this->pool_->acquire();
        EXPECT_TRUE(conn.ok());
        if (!conn.ok()) return -1;
        auto r = (*conn.value()).execute(sql, params);
        EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
        return r.ok() ? r->last_insert_id : -1;
    }
    int64_t add_project(const std::string& path = "/src/p") {
        return insert(
            "INSERT INTO projects (created_at, updated_at, name, directory_path, encoding, "
            "original_directory_path) VALUES ('2024-01-01 00:00:00', '2024-01-01 00:00:00', 'p', "
            "?, 'Utf8', ?)",
            {path, path});
    }
    int64_t add_history(int64_t project_id, const std::string& status,
                        std::optional<std::string> start_at,
                        std::optional<std::string> analyzed_at = std::nullopt,
                        const std::string& log_filepath = "") {
        return insert(
            "INSERT INTO project_analysis_histories (created_at, updated_at, start_at, "
            "analyzed_at, project_id, status, log_filepath, version) VALUES (?, ?, ?, ?, ?, ?, "
            "?, '1.22.0')",
            {start_at.value_or("2024-01-01 00:00:00"), start_at.value_or("2024-01-01 00:00:00"),
             start_at, analyzed_at, project_id, status, log_filepath});
    }
    // `table` is duplicate_code_latest or duplicate_code_notification_history.
    int64_t add_clone(const std::string& table, const CloneRow& c) {
        return insert(
            "INSERT INTO " + table +
                " (created_at, updated_at, analyzed_at, max_not_first_new_at, max_last_mod_at, "
                "project_id, project_analysis_history_id, tw_id, json_filepath, issue_level, "
                "pickup_point, pickup_point_level, similar_statements, similarity_score, "
                "detected_files, inconsistent, watched, viewed, deleted, version, confirmed, "
                "same_as_parent) VALUES (?, ?, '2024-05-01T10:00:00.000Z', '2024-05-01 09:00:00', "
                "?, ?, ?, ?, ?, ?, 30, 'high', 7, 0.85, 'a.cs:1-9,b.cs:3-11', 1, ?, ?, ?, "
                "'1.22.0', ?, 0)",
            {c.created_at, c.updated_at, c.max_last_mod_at, c.project_id, c.history_id, c.tw_id,
             "/out/" + c.tw_id + "-L.json", c.issue_level, c.watched, c.viewed, c.deleted,
             c.confirmed});
    }
    int64_t add_document(int64_t project_id, const std::string& table, int64_t record_id,
                         const std::string& text) {
        return insert(
            "INSERT INTO text_store (created_at, updated_at, project_id, table_name, record_id, "
            "data_name, text_data) VALUES ('t', 't', ?, ?, ?, 'json_content', ?)",
            {project_id, table, record_id, text});
    }
    int64_t add_comment(int64_t project_id, const std::string& tw_id, const std::string& content) {
        return insert(
            "INSERT INTO duplicate_code_comments (created_at, updated_at, project_id, tw_id, "
            "content) VALUES ('2024-01-01 00:00:00', '2024-01-01 00:00:00', ?, ?, ?)",
            {project_id, tw_id, content});
    }
    // One integer or text cell; for checking what a command wrote.
    std::string cell(const std::string& sql, const db::Params& params = {}) {
        auto conn = this->pool_->acquire();
        auto v = (*conn.value()).template fetch_one<std::string>(sql, params, [](const db::Row& r) {
            return r.text("v");
        });
        return v.ok() ? *v : "<" + v.error().message() + ">";
    }
};
using SeededDb = Seeded<>;

// The project under test and another one, whose rows must never show.
class TwoProjectsDb : public SeededDb {
  protected:
    void SetUp() override {
        SeededDb::SetUp();
        if (HasFatalFailure()) return;
        project_ = add_project();
        other_ = add_project("/src/other");
    }
    int64_t project_ = 0;
    int64_t other_ = 0;
};

}  // namespace tw::test
