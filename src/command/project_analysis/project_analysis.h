// Starting analyses: on request of a page (one run, or a retro series that replays past commits
// oldest first and then the current state, bounded by a 48-hour budget in per-day mode) and on
// the page's schedule (the first project, unless an analysis is in progress).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/db_pool.h"
#include "project_analysis_handler/run_project_analysis.h"
#include "util/event_emitter.h"
#include "util/json_util.h"
#include "util/result.h"

namespace tw::command::project_analysis {

using project_analysis_handler::RunFn;
using project_analysis_handler::RunInputs;

inline constexpr const char* kTarget = "twinscope::command::project_analysis";

// Retro modes carried by retroSpanDays; any other value asks for a single run.
inline constexpr uint32_t kRetroAmapTimes = 9999999;        // one commit per day, 90 days
inline constexpr uint32_t kRetro3TimesIn3Months = 9999998;  // 3 spread over 90 days
inline constexpr uint32_t kRetro12TimesIn1Year = 9999997;   // 12 spread over 365 days
inline constexpr int64_t kRetroBudgetSecs = 172'800;        // 48 hours, per-day mode only

// Monotonic time as the retro loop reads it.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

// Whole-second run times of a retro series: the first run apart from all later ones.
struct RetroDurations {
    int64_t first = 0;
    std::vector<int64_t> later;
};

// The index of the next target after the budget rule: unchanged for the first two, the final
// target once the budget is spent, else moved on by the targets that the average later run
// times what is left would not fit. Never past n - 1.
size_t apply_budget_rule(size_t j, size_t n, int64_t elapsed_secs, const RetroDurations& d);

// Runs `base` once per target (commit hashes oldest first, the empty current state last), in
// order, stopping at the first failure, which it returns. Outside spread mode the budget rule
// may pass targets over between runs; the final target always runs.
Status run_targets(const std::vector<std::string>& targets, bool spread, RunInputs base,
                   const RunFn& run, const SteadyNow& now = steady_now);

// The body of start_project_analysis. `request` holds the call's arguments (project_id,
// no_check_commit, the three retro values, disable_one_side_mod; absent ones read as 0 or
// false); its events, window, pool and branch are set here. Its error texts are whole replies:
// "project::get_one failed. …" and the selection failures (also sent to every window as
// finishAnalysisOnStart), or "[Error] " + the failed run's message.
Result<Json> start_project_analysis(const std::shared_ptr<EventEmitter>& events,
                                    const std::string& window, const db::DbPool& pool,
                                    RunInputs request, const RunFn& run,
                                    const SteadyNow& now = steady_now);

// The body of scheduled_project_analysis: one run of the project with the lowest id, skipped
// when there is none or a history row of any project is "analyzing". Its errors are the bare
// messages, to which the reply adds "[Error] ".
Result<Json> scheduled_project_analysis(const std::shared_ptr<EventEmitter>& events,
                                        const std::string& window, const db::DbPool& pool,
                                        const RunFn& run);

}  // namespace tw::command::project_analysis
