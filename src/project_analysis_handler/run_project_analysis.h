// One analysis of one registered project from its start to its end: workspace, history row,
// snapshot refresh, feedback inputs, launch of the engine, the wait for its outcome, the import
// and the end event. Started by the analysis commands and by the command-line mode.
#pragma once

#include <chrono>
#include <functional>

#include "analysis/analysis_window.h"
#include "project_analysis_handler/project_analysis_handler.h"
#include "project_analysis_handler/snapshot.h"
#include "util/result.h"

namespace tw::project_analysis_handler {

// What one run is started with: the request, and how the run reaches the engine and the
// snapshot.
struct RunInputs : AnalysisRequest {
    // Where the engine is launched and reports; by default the process's own.
    analysis::WindowHost host;
    // The pause between the first "copying" notice and the snapshot refresh, which gives the
    // page time to show it.
    std::chrono::milliseconds copy_notice_delay{3000};
    SnapshotRefreshOptions snapshot;
};

// The run as its callers hold it, so that they can be exercised without an engine.
using RunFn = std::function<Status(const RunInputs&)>;

// Carries the run to its end. Succeeds once the engine's results are imported, the end event is
// sent and the run's `in` folder is removed, whatever the analysis status; fails with the text
// that was reported to the window and recorded in the run's history row (a folder that cannot be
// removed fails the run even after a good import). Blocks its thread while the engine works.
Status run_project_analysis(const RunInputs& inputs);

}  // namespace tw::project_analysis_handler
