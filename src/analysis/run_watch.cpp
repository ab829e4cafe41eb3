/*
 * Ends runs whose window has gone quiet. One pass holds the registry lock from the first check to
 * the last removal, closes the windows of silent runs still waiting through the caller's callback,
 * sends each of those runs a no_ping signal, and drops the entries afterwards. One process-wide
 * instance works over analysis_manager().
 */
#include "analysis/run_watch.h"

#include <string>
#include <vector>

#include "util/log.h"

namespace tw::analysis {

Status RunWatch::end_silent_runs(const CloseWindow& close_window) {
    using app_manager::kCheckTarget;
    auto locked = registry_->lock();
    const auto& clock = registry_->clock();
    // Ids are collected here and erased after the loop, since erasing inside it would invalidate
    // the loop's iterator.
    std::vector<std::string> handled;
    for (auto& [id, info] : locked->analysis_info) {
        int64_t silence = silence_secs(info.last_ping, clock.now());
        if (!is_silent(silence)) continue;
        const std::string& label = info.window_label;
        if (info.sender.is_closed()) {
            // The run has its outcome already; its window may serve another run by now.
            TW_LOG_INFO(kCheckTarget, "analysis [{}] has ended. window [{}] left as it is", id,
                        label);
            handled.push_back(id);
            continue;
        }
        TW_LOG_INFO(kCheckTarget,
                    "no signal from window [{}] [{}] more than {} secs. try to close this window.",
                    label, id, silence);
        // A failed close leaves the pass at once: this run gets no signal, and the ids already in
        // handled stay in the map because the erase loop is not reached.
        TW_TRY(close_window(id, label, run_route(id)));
        handled.push_back(id);
        TW_ASSIGN_OR_RETURN(AnalysisInfo * found, get_analysis_info(locked->analysis_info, id));
        (void)found->sender.send(AnalysisSignal::no_ping());
        TW_LOG_INFO(kCheckTarget, "analysis manager - window {} killed", label);
    }
    if (handled.empty()) return {};
    TW_LOG_INFO(kCheckTarget, "removing analysis info from map. cnt[{}]", handled.size());
    for (const auto& id : handled) {
        locked->analysis_info.erase(id);
        TW_LOG_INFO(kCheckTarget, "removed analysis [{}] info from map", id);
    }
    return {};
}

RunWatch& analysis_manager_watch() {
    // Never destroyed: the watchdog may still use it while the process exits.
    static RunWatch* watch = new RunWatch(analysis_manager());
    return *watch;
}

}  // namespace tw::analysis
