// A run's surroundings for the tests of its steps: a migrated database in a temporary cache
// folder, a project whose folder exists, a recording event emitter and captured log records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/db_test_util.h"
#include "entities/entity_test_util.h"
#include "entities/project.h"
#include "entities/project_analysis_history.h"
#include "log_capture.h"
#include "project_analysis_handler/project_analysis_handler.h"
#include "recording_emitter.h"
#include "util/log.h"

namespace tw::test {

using test::LogCapture;

// googletest builds a new fixture object for each test, so the emitter, the captured logs and the
// project id do not carry over from one test to the next.
class RunStepTest : public MigratedDb {
  protected:
    void SetUp() override {
        // The base set-up runs before anything here touches the inherited scope_ and pool_.
        MigratedDb::SetUp();
        project_dir_ = scope_.dir() / "work" / "demo";
        std::filesystem::create_directories(project_dir_);
        project_id_ = add_project(project_dir_.string());
    }

    // Stores dir as given, in both path columns, so a test can register "/" or an odd spelling of
    // a folder. The name stays "demo" however many projects a test adds.
    int64_t add_project(const std::string& dir, const std::string& languages = "cs,java") {
        entities::NewProject p;
        p.name = "demo";
        p.original_directory_path = dir;
        p.directory_path = dir;
        p.languages = languages;
        return entities::project::create(*pool_, p).value();
    }

    // Fills in just these four fields; a test that needs a fixed clock sets it on the result.
    // Resetting the pool of the returned handler leaves the fixture's pool_ usable.
    project_analysis_handler::ProjectAnalysisHandler handler(
        int64_t project_id, std::optional<std::string> window = "main") {
        project_analysis_handler::ProjectAnalysisHandler h;
        h.app_handle = emitter_;
        h.window = std::move(window);
        h.pool = *pool_;
        h.project_id = project_id;
        return h;
    }
    project_analysis_handler::ProjectAnalysisHandler handler() { return handler(project_id_); }

    // A history row straight into the table; its id.
    int64_t add_history(int64_t project_id, const std::string& status,
                        const std::optional<std::string>& analyzed_at = std::nullopt,
                        const std::optional<std::string>& json_filepath = std::nullopt) {
        // The values are bound in the order of the columns, not of the parameters: analyzed_at
        // comes first and status last.
        exec(
            "INSERT INTO project_analysis_histories (created_at, updated_at, start_at, "
            "analyzed_at, project_id, json_filepath, status, log_filepath, version) VALUES "
            "('2024-01-01 00:00:00', '2024-01-01 00:00:00', '2024-01-01 00:00:00', ?, ?, ?, ?, "
            "'/log.txt', '1.0.0')",
            {analyzed_at, project_id, json_filepath, status});
        // The highest id is that of the row just inserted, provided ids rise and nothing else
        // inserts in between.
        auto conn = pool_->acquire();
        return (*conn.value())
            .fetch_one<int64_t>("SELECT MAX(id) AS n FROM project_analysis_histories", {},
                                [](const db::Row& r) { return r.i64("n"); })
            .value();
    }

    entities::ProjectAnalysisHistory history_row(int64_t id) {
        return entities::project_analysis_history::get_one(*pool_, id).value();
    }

    LogCapture logs_;
    // Shared with the handlers made above, so it stays readable here while they use it.
    std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
    std::filesystem::path project_dir_;
    int64_t project_id_ = 0;
};

}  // namespace tw::test
