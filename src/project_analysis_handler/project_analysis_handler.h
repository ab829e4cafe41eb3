// ProjectAnalysisHandler: the object of one analysis run. It holds what the run's steps share
// (pool, event emitter, the optional window, the project id and the switches the run passes on),
// and learns the run's log file and history row on the way. Each step takes it as its first
// argument; the steps live in run_workspace.h, history.h, feedback.h and analysis_args.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/db_pool.h"
#include "entities/project.h"
#include "util/event_emitter.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::project_analysis_handler {

// The target of every log record of the run.
inline constexpr const char* kRunLogTarget = "twinscope::project_analysis_handler";

// What a run is asked to do, as its starter gives it.
struct AnalysisRequest {
    // Events to all windows go through it, also in command-line runs; may be null in tests.
    std::shared_ptr<EventEmitter> app_handle;
    // The label of the window that started the run; none in command-line runs.
    std::optional<std::string> window;
    std::string target_commit_hash;  // a past commit of a retro series; empty: the current state
    std::string target_commit_branch;
    uint32_t days_to_retro = 0;
    uint32_t cnt_to_retro = 0;
    uint32_t retro_span_days = 0;
    bool no_check_commit = false;
    bool disable_one_side_mod = false;
    std::optional<std::string> cli_output_dir_path;
    std::optional<db::DbPool> pool;
    int64_t project_id = 0;
    bool is_cli = false;
    // The wall clock of the run's stamps and rows; tests fix it.
    const Clock* clock = &system_clock();
};

// The request, and what the run learns on the way.
struct ProjectAnalysisHandler : AnalysisRequest {
    std::optional<int64_t> history_id;    // set once, by create_analying_history
    std::optional<std::string> log_file;  // set by set_analysis_log_file
};

// Reads the handler's project. Without a pool: "self.pool is None".
Result<entities::Project> get_project(const ProjectAnalysisHandler& handler);

// Sends an event from the run's window (nothing in command-line runs, without a window). A
// failed delivery is disregarded, as every run event's is.
void emit_from_window(const ProjectAnalysisHandler& handler, const std::string& event,
                      const Json& payload);
// Sends an event to every window through the application handle, with or without a window.
void emit_to_all_windows(const ProjectAnalysisHandler& handler, const std::string& event,
                         const Json& payload);

// The pool of a database step, or "self.pool is None when executing {step}".
Result<db::DbPool> pool_for(const ProjectAnalysisHandler& handler, const char* step);

}  // namespace tw::project_analysis_handler
