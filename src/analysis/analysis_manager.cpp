/*
 * Keeps the runs in progress in one map and passes outcome signals and life signs to them. An
 * operation on a run takes the registry lock, looks the run up by id, then sends, stamps, copies
 * or removes, and releases the lock on return. Run holds are counted under a second mutex, so
 * waiting for runs to finish does not block the map that those runs still use.
 */
#include "analysis/analysis_manager.h"

#include <fmt/format.h>

namespace tw::analysis {
namespace {

class SteadyPingClock : public PingClock {
  public:
    PingTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const PingClock& steady_ping_clock() {
    // A registry keeps just a pointer to its clock, so the clock must outlive it. The process-wide
    // registry asks for this one while being constructed, so the clock is finished first and
    // destroyed last.
    static const SteadyPingClock clock;
    return clock;
}

std::string run_route(const std::string& id) {
    return "/analysis/" + id + "/run";
}

Error foreign_window_error(const std::string& window, const std::string& id) {
    return Error(fmt::format("window [{}] does not run analysis [{}]", window, id));
}

Result<AnalysisInfo*> get_analysis_info(std::unordered_map<std::string, AnalysisInfo>& map,
                                        const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return Error(fmt::format("key[{}] not found in analysis_info", id));
    // The pointer stays valid while other runs are added, since unordered_map does not move its
    // elements, but not once this entry is erased. It must not be used after the lock is released.
    return &it->second;
}

Result<AnalysisInfo*> get_window_run(std::unordered_map<std::string, AnalysisInfo>& map,
                                     const std::string& window, const std::string& id) {
    TW_ASSIGN_OR_RETURN(AnalysisInfo * info, get_analysis_info(map, id));
    if (info->window_label != window) return foreign_window_error(window, id);
    return info;
}

int64_t silence_secs(PingTime last_ping, PingTime now) {
    using std::chrono::seconds;
    // Floor, not truncation toward zero, so that times before the clock's epoch cut the same way.
    auto whole = [](PingTime t) {
        // At -0.5 s floor gives -1, where truncation would give 0 and make second zero two seconds
        // long.
        return std::chrono::floor<seconds>(t.time_since_epoch()).count();
    };
    return whole(now) - whole(last_ping);
}

void AnalysisRegistry::Locked::register_run(const std::string& id, AnalysisInfo info) {
    // Overwrites whatever the caller left in the field; the default is the clock's epoch, which
    // could make a new run look silent at once.
    info.last_ping = clock_->now();
    // Must come before the move below, which empties info. The text is checked under the same lock
    // that end_all_runs holds, so a run is either in the map when that call walks it or finds the
    // text here.
    if (manager_->ended_text) (void)info.sender.send(AnalysisSignal::abort(*manager_->ended_text));
    manager_->analysis_info.insert_or_assign(id, std::move(info));
}

Status AnalysisRegistry::send_analysis_signal(const std::string& id, AnalysisSignal signal) {
    auto locked = lock();
    TW_ASSIGN_OR_RETURN(AnalysisInfo * info, get_analysis_info(locked->analysis_info, id));
    (void)info->sender.send(std::move(signal));  // a run that stopped listening drops it
    return {};
}

Status AnalysisRegistry::signal_from_window(const std::string& window, const std::string& id,
                                            AnalysisSignal signal) {
    auto locked = lock();
    TW_ASSIGN_OR_RETURN(AnalysisInfo * info, get_window_run(locked->analysis_info, window, id));
    (void)info->sender.send(std::move(signal));  // a run that stopped listening drops it
    return {};
}

Status AnalysisRegistry::record_ping(const std::string& id) {
    return ping(id, nullptr);
}

Status AnalysisRegistry::record_ping(const std::string& id, const std::string& window) {
    return ping(id, &window);
}

// A null window skips the ownership check; the lookup and the stamp are the same either way.
Status AnalysisRegistry::ping(const std::string& id, const std::string* window) {
    auto locked = lock();
    auto it = locked->analysis_info.find(id);
    if (it == locked->analysis_info.end())
        return Error(fmt::format("key {} not found in analysis info map", id));
    if (window && it->second.window_label != *window) return foreign_window_error(*window, id);
    it->second.last_ping = clock_->now();
    return {};
}

Result<AnalysisEnv> AnalysisRegistry::get_env(const std::string& id) {
    auto locked = lock();
    auto it = locked->analysis_info.find(id);
    if (it == locked->analysis_info.end())
        return Error(fmt::format("key {} not found in analysis info map.", id));
    return it->second.env;
}

Result<AnalysisInfo> AnalysisRegistry::take(const std::string& id) {
    auto locked = lock();
    auto it = locked->analysis_info.find(id);
    if (it == locked->analysis_info.end())
        return Error(fmt::format("key {} not found in analysis info map.", id));
    // The sender moves out with the rest, so erasing the entry does not close the channel while
    // the caller keeps the result.
    AnalysisInfo info = std::move(it->second);
    locked->analysis_info.erase(it);
    return info;
}

void AnalysisRegistry::remove(const std::string& id) {
    lock()->analysis_info.erase(id);
}

void AnalysisRegistry::end_all_runs(const std::string& text) {
    auto locked = lock();
    locked->ended_text = text;
    // Set while the lock is held and before the aborts go out. The entries stay in the map;
    // removing them is left to take or remove.
    ended_.store(true, std::memory_order_release);
    for (auto& [id, info] : locked->analysis_info)
        (void)info.sender.send(AnalysisSignal::abort(text));  // a run gone already drops it
}

std::optional<std::string> AnalysisRegistry::ended_text() {
    return lock()->ended_text;
}

AnalysisRegistry::RunHold AnalysisRegistry::hold_run() {
    std::lock_guard lock(held_mu_);
    ++held_;
    return RunHold(*this);
}

AnalysisRegistry::RunHold::~RunHold() {
    // A hold that was moved from has no registry and does not count down, so each hold_run is
    // matched by one decrement.
    if (!registry_) return;
    std::lock_guard lock(registry_->held_mu_);
    if (--registry_->held_ == 0) registry_->held_cv_.notify_all();
}

bool AnalysisRegistry::wait_for_runs(std::chrono::milliseconds within) {
    std::unique_lock lock(held_mu_);
    // The condition is tested before sleeping and after each wake-up: with nothing held this
    // returns true at once, and after a timeout it returns false with runs still going.
    return held_cv_.wait_for(lock, within, [this] { return held_ == 0; });
}

size_t AnalysisRegistry::size() {
    return lock()->analysis_info.size();
}

AnalysisRegistry& analysis_manager() {
    static AnalysisRegistry registry;
    return registry;
}

}  // namespace tw::analysis
