// The registry of analysis runs as the watchdog of the application manager sees it: the steps of
// a watchdog pass that touch ANALYSIS_MANAGER (find the silent runs, end their waits, remove them).
#pragma once

#include "analysis/analysis_manager.h"
#include "util/app_manager.h"

namespace tw::analysis {

class RunWatch : public app_manager::WatchedRuns {
  public:
    explicit RunWatch(AnalysisRegistry& registry) : registry_(&registry) {}
    Status end_silent_runs(const CloseWindow& close_window) override;

  private:
    AnalysisRegistry* registry_;
};

// The watch over ANALYSIS_MANAGER that start-up hands to the watchdog; never destroyed.
RunWatch& analysis_manager_watch();

}  // namespace tw::analysis
