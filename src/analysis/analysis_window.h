// Launching a run in the analysis window: the run is registered, then the window `analysis`
// (created on its idle page when it is gone) is sent to the run's route, where the engine reads
// its settings and later reports the outcome on the channel the launch hands back.
#pragma once

#include <functional>
#include <memory>

#include "analysis/analysis_env.h"
#include "analysis/analysis_manager.h"
#include "util/result.h"

namespace tw::shell {
class App;
}

namespace tw::analysis {

inline constexpr const char* kAnalysisWindowTitle = "Analysis Window";

using AppHandle = std::shared_ptr<shell::App>;

// The registry and the application that the launch and the engine's run commands work on; by
// default the process's ANALYSIS_MANAGER and the handle the application manager holds. Tests
// put their own here.
struct WindowHost {
    AnalysisRegistry* registry = nullptr;
    std::function<Result<AppHandle>()> app_handle;

    AnalysisRegistry& runs() const;
    Result<AppHandle> app() const;
};

// Creates the window `analysis` on the idle route and titles it "Analysis Window" (a refused
// title is ignored). Fails with "failed to create window" and the shell's error as cause.
Status create_analysis_window(const AppHandle& app);
// The same through the application manager's handle; start-up calls it once.
Status create_analysis_window();

// Registers the run (lock held for the insert only), then gets or creates the window and
// navigates it to "/analysis/{id}/run". The page may ask for its settings the moment it arrives:
// the entry is already there. On a failure the entry is removed again and nothing waits. Once
// the registry has ended all runs (the event loop is over) the window is left as it is and the
// receiver holds the abort already.
Result<SignalReceiver> analyse_project(const AnalysisArgs& args, const WindowHost& host = {});

}  // namespace tw::analysis
