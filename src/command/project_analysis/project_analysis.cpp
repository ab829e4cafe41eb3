/*
 * Runs project analyses, on request or on a schedule, through the `run` function handed in by the
 * caller. A requested analysis turns its retro code into a list of past commits, reverses it,
 * appends one entry without a hash and runs the entries one after another. Unless the selection is
 * spread, the durations of the finished runs decide before each further run how many entries to
 * skip, so that the series keeps near its time budget. The scheduled analysis makes one run for
 * the first listed project, and only while no analysis is in progress.
 */
#include "command/project_analysis/project_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "command/analysis/past_commits.h"
#include "command/error_reply.h"
#include "entities/project.h"
#include "entities/project_analysis_history.h"
#include "events/events.h"
#include "util/log.h"
#include "util/text_util.h"

namespace tw::command::project_analysis {
namespace {

namespace ent = tw::entities;
using analysis::PastCommitInfo;

constexpr uint32_t kRetroAmapMaxDays = 90;

// The past commits a retro code asks for, or nothing for a single run. The name of the selection
// command goes with it for its failure text; a spread selection is run whole, without the budget.
struct Selection {
    const char* command;
    std::function<Result<PastCommitInfo>(const std::string& repo)> select;
    bool spread = false;
};

// An unlisted code is no error: it yields nothing, and the caller then makes a single run. The
// commits are not read here but when the caller invokes `select`.
std::optional<Selection> selection_for(uint32_t code) {
    namespace a = tw::command::analysis;
    switch (code) {
        case kRetroAmapTimes:
            // The third value is left out, so `spread` stays false and the budget rule applies to
            // this selection alone.
            return Selection{"wt_get_past_commit_info_list", [](const std::string& repo) {
                                 return a::get_past_commit_info_list(repo, kRetroAmapMaxDays);
                             }};
        case kRetro3TimesIn3Months:
            return Selection{"wt_get_past_commit_info_list_every_other",
                             [](const std::string& repo) {
                                 return a::get_past_commit_info_list_every_other(repo, 90, 3);
                             },
                             true};
        case kRetro12TimesIn1Year:
            return Selection{"wt_get_past_commit_info_list_every_other",
                             [](const std::string& repo) {
                                 return a::get_past_commit_info_list_every_other(repo, 365, 12);
                             },
                             true};
        default:
            return std::nullopt;
    }
}

// Sends finishAnalysisOnStart to every window and answers the text as the command's error.
Error finish_on_start(EventEmitter& events, const std::string& text) {
    (void)events.emit_all(events::kFinishAnalysisOnStart, Json(text));
    // The error is returned whether or not the event could be sent.
    return Error(text);
}

// Fractions are cut off, so a run of 59.9 seconds counts as 59 and one under a second as 0.
int64_t whole_secs(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The float estimate of the rule, truncated toward zero and held within int64.
int64_t skip_estimate(int64_t average, size_t left, int64_t remaining) {
    // `remaining` must be above zero; apply_budget_rule returns before this call otherwise.
    float skip =
        static_cast<float>(average) * static_cast<float>(left) / static_cast<float>(remaining);
    // The limit rounds up to 2^63 as a float, and converting a value that large to int64 is
    // undefined. The negated comparison would catch a NaN as well.
    if (!(skip < static_cast<float>(std::numeric_limits<int64_t>::max())))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(skip);
}

}  // namespace

// A steady clock never goes backwards, so changes of the system time cannot distort the measured
// durations.
std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}

// Answers the index to run next, from `j` up to the last one. Expects `j` below `n`, as `n - j` is
// unsigned and would wrap. The last entry is never skipped, however late it is.
size_t apply_budget_rule(size_t j, size_t n, int64_t elapsed_secs, const RetroDurations& d) {
    const size_t last = n == 0 ? 0 : n - 1;
    if (elapsed_secs > kRetroBudgetSecs) return last;
    // An average needs at least one run after the first, so indexes 0 and 1 are not skipped while
    // the budget lasts.
    if (j < 2 || d.later.empty()) return j;
    const int64_t sum = std::accumulate(d.later.begin(), d.later.end(), int64_t{0});
    // The first run uses up budget but stays out of the average below.
    const int64_t remaining = kRetroBudgetSecs - d.first - sum;
    if (remaining <= 0) return last;
    const int64_t average = sum / static_cast<int64_t>(d.later.size());
    // With j = 4, n = 10, later runs of 300, 300 and 300 seconds and 900 seconds remaining, the
    // estimate is 300 * 6 / 900 = 2, so index 6 runs next.
    const int64_t skip = std::max<int64_t>(0, skip_estimate(average, n - j, remaining));
    // Tested before the addition, so an estimate held at the int64 maximum is never added to `j`.
    if (skip >= static_cast<int64_t>(n - j)) return last;
    return std::min(j + static_cast<size_t>(skip), last);
}

// Runs share one set of inputs in which only the commit hash changes. The first failing run ends
// the series, and later targets are not tried.
Status run_targets(const std::vector<std::string>& targets, bool spread, RunInputs base,
                   const RunFn& run, const SteadyNow& now) {
    const size_t n = targets.size();
    const auto loop_start = now();
    RetroDurations durations;
    size_t k = 0;
    // The header has no increment because the budget rule may move `j` ahead; the step past the
    // finished target is at the end of the body.
    for (size_t j = 0; j < n;) {
        const size_t before = j;
        if (!spread) j = apply_budget_rule(j, n, whole_secs(now() - loop_start), durations);
        const auto run_start = now();
        ++k;
        TW_LOG_INFO(kTarget, "{}th analyzing past resources {}/{}. (skipped {})", k, j + 1, n,
                    j - before);
        TW_LOG_INFO(kTarget, "{}th analyzing past resources at {}", k, targets[j]);
        base.target_commit_hash = targets[j];
        TW_TRY(run(base));
        const int64_t took = whole_secs(now() - run_start);
        // Index 0 is kept apart because the budget rule leaves it out of its average.
        if (j == 0)
            durations.first = took;
        else
            durations.later.push_back(took);
        ++j;
    }
    return {};
}

// Failures before the first run are also sent to the windows as an event; a failing run is only
// returned, with the "[Error] " prefix. `events` must not be null.
Result<Json> start_project_analysis(const std::shared_ptr<EventEmitter>& events,
                                    const std::string& window, const db::DbPool& pool,
                                    RunInputs request, const RunFn& run, const SteadyNow& now) {
    auto project = ent::project::get_one(pool, request.project_id);
    if (!project)
        return finish_on_start(*events, "project::get_one failed. " + project.error().long_form());

    // A copied project's snapshot repository has no history worth replaying.
    PastCommitInfo past;
    auto selection =
        project->copy_to_local_git ? std::nullopt : selection_for(request.retro_span_days);
    if (selection) {
        auto selected = selection->select(project->directory_path);
        if (!selected)
            return finish_on_start(*events, std::string(selection->command) + " failed. " +
                                                quoted_text(selected.error().message()));
        past = std::move(selected).value();
    }

    std::vector<std::string> targets;
    // Walks the list backwards: c3, c2, c1 are run as c1, c2, c3.
    for (auto it = past.commit_info_list.rbegin(); it != past.commit_info_list.rend(); ++it)
        targets.push_back(it->id);
    // Keeps the list from ever being empty: without a selection this is the only run. Being last,
    // it is also the entry the budget rule never skips.
    targets.emplace_back();

    request.app_handle = events;
    request.window = window;
    request.pool = pool;
    request.target_commit_branch = past.branch_name;
    const bool spread = selection && selection->spread;
    auto done = run_targets(targets, spread, std::move(request), run, now);
    if (!done) return error_reply(done.error());
    return Json(nullptr);
}

// Both reasons to skip reply null like a finished run and are told apart only in the log.
Result<Json> scheduled_project_analysis(const std::shared_ptr<EventEmitter>& events,
                                        const std::string& window, const db::DbPool& pool,
                                        const RunFn& run) {
    auto projects = ent::project::get_all(pool);
    if (!projects) return Error(projects.error().message());
    // Only the first project in the list is considered; 0 stands for an empty list.
    const int64_t id = projects->empty() ? 0 : projects->front().id;
    if (id == 0) {
        TW_LOG_INFO(kTarget, "Schedule analysis has been skipped. No project found.");
        return Json(nullptr);
    }
    // The query is not limited to `id`, so a running analysis of another project also causes a
    // skip.
    auto analyzing = ent::project_analysis_history::get_all_by_status(pool, ent::kStatusAnalyzing);
    if (!analyzing) return Error(analyzing.error().message());
    if (*analyzing) {
        TW_LOG_INFO(kTarget,
                    "Schedule analysis has been skipped. The project is already analyzing.");
        return Json(nullptr);
    }
    // Fields not set here keep their defaults, and no past commits are selected.
    RunInputs inputs;
    inputs.app_handle = events;
    inputs.window = window;
    inputs.pool = pool;
    inputs.project_id = id;
    if (auto done = run(inputs); !done) return Error(done.error().message());
    return Json(nullptr);
}

}  // namespace tw::command::project_analysis
