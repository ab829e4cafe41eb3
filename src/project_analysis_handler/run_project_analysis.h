// One analysis of one registered project from its start to its end: workspace, history row,
// snapshot refresh, feedback inputs, launch of the engine, the wait for its outcome, the import
// and the end event. Started by the analysis commands and by the command-line mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analysis/analysis_window.h"
#include "database/db_pool.h"
#include "project_analysis_handler/snapshot.h"
#include "util/event_emitter.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::project_analysis_handler {

// What one run is started with.
struct RunInputs {
    std::shared_ptr<EventEmitter> events;  // the application handle's events
    std::optional<std::string> window;     // the window that asked; none in command-line mode
    std::optional<db::DbPool> pool;
    int64_t project_id = 0;
    bool is_cli = false;
    std::optional<std::string> cli_output_dir_path;
    std::string target_commit_hash;  // a past commit of a retro series; empty: the current state
    std::string target_commit_branch;
    uint32_t days_to_retro = 0;
    uint32_t cnt_to_retro = 0;
    uint32_t retro_span_days = 0;
    bool no_check_commit = false;
    bool disable_one_side_mod = false;

    // Where the engine is launched and reports; by default the process's own.
    analysis::WindowHost host;
    // The pause between the first "copying" notice and the snapshot refresh, which gives the
    // page time to show it.
    std::chrono::milliseconds copy_notice_delay{3000};
    SnapshotRefreshOptions snapshot;
    const Clock* clock = &system_clock();
};

// The run as its callers hold it, so that they can be exercised without an engine.
using RunFn = std::function<Status(const RunInputs&)>;

// Carries the run to its end. Succeeds once the engine's results are imported and the end event
// is sent, whatever the analysis status; fails with the text that was reported to the window and
// recorded in the run's history row. Blocks its thread while the engine works.
Status run_project_analysis(const RunInputs& inputs);

}  // namespace tw::project_analysis_handler
