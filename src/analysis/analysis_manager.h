// The registry of analysis runs in progress (ANALYSIS_MANAGER): for each run id, the run's
// settings, the sending end of the channel its waiting run receives the outcome on, the label of
// the window that works on it and the time of that window's last life sign.
// Life signs are measured on a monotonic clock, so that a change of the wall clock neither ends
// a healthy run nor spares a silent one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "analysis/analysis_env.h"
#include "util/channel.h"
#include "util/result.h"

namespace tw::analysis {

inline constexpr const char* kNoPingText = "NO PING FOR LONG TIME";
inline constexpr const char* kAnalysisWindowLabel = "analysis";
inline constexpr const char* kAnalysisIdleRoute = "/analysis/analysis-idling";
// A run is silent once this many whole seconds have passed since its last life sign.
inline constexpr int64_t kSilenceLimitSecs = 600;

// The outcome message of one run. Only Exit lets the run go on to import its results.
struct AnalysisSignal {
    enum class Kind { Abort = 0, NoPing = 1, Exit = 2 };
    Kind kind;
    std::string text;

    static AnalysisSignal abort(std::string text) { return {Kind::Abort, std::move(text)}; }
    static AnalysisSignal no_ping() { return {Kind::NoPing, kNoPingText}; }
    static AnalysisSignal exit(std::string text) { return {Kind::Exit, std::move(text)}; }
    bool operator==(const AnalysisSignal&) const = default;
};

using SignalSender = Sender<AnalysisSignal>;
using SignalReceiver = Receiver<AnalysisSignal>;

using PingTime = std::chrono::steady_clock::time_point;

class PingClock {
  public:
    virtual ~PingClock() = default;
    virtual PingTime now() const = 0;
};
// std::chrono::steady_clock.
const PingClock& steady_ping_clock();

// A clock that moves only when told to; for tests.
class ManualPingClock : public PingClock {
  public:
    explicit ManualPingClock(PingTime start = PingTime{}) : t_(start) {}
    PingTime now() const override {
        std::lock_guard lock(mu_);
        return t_;
    }
    void set(PingTime t) {
        std::lock_guard lock(mu_);
        t_ = t;
    }

  private:
    mutable std::mutex mu_;
    PingTime t_;
};

struct AnalysisInfo {
    AnalysisEnv env;
    AnalysisArgs args;
    SignalSender sender;
    std::string window_label = kAnalysisWindowLabel;
    PingTime last_ping{};
};

struct AnalysisManager {
    std::unordered_map<std::string, AnalysisInfo> analysis_info;
    // Set once no engine can reach a run any more (the window event loop has ended): the text
    // every run then waiting, or registered later, is aborted with.
    std::optional<std::string> ended_text;
};

// "/analysis/{id}/run": the engine's route for one run.
std::string run_route(const std::string& id);

// The error for a command of a window that does not run this analysis (a stale page, or the
// main window): it must not ping, signal or end another window's run.
Error foreign_window_error(const std::string& window, const std::string& id);

// Looks a run up in a map whose lock the caller holds.
// Fails with "key[{id}] not found in analysis_info".
Result<AnalysisInfo*> get_analysis_info(std::unordered_map<std::string, AnalysisInfo>& map,
                                        const std::string& id);
// As get_analysis_info, for a command of `window`: fails with foreign_window_error when the run
// belongs to another window.
Result<AnalysisInfo*> get_window_run(std::unordered_map<std::string, AnalysisInfo>& map,
                                     const std::string& window, const std::string& id);

// Whole seconds from `last_ping` to `now`, each cut to its whole second first (10.9 s to
// 610.1 s is 600). Negative when the life sign lies in the future.
int64_t silence_secs(PingTime last_ping, PingTime now);
inline bool is_silent(int64_t silence) {
    return silence >= kSilenceLimitSecs;
}

class AnalysisRegistry {
  public:
    explicit AnalysisRegistry(const PingClock& clock = steady_ping_clock()) : clock_(&clock) {}
    AnalysisRegistry(const AnalysisRegistry&) = delete;
    AnalysisRegistry& operator=(const AnalysisRegistry&) = delete;

    // The registry held under its lock for as long as this object lives.
    class Locked {
      public:
        AnalysisManager& operator*() { return *manager_; }
        AnalysisManager* operator->() { return manager_; }
        // Stores a run under its id with a life sign taken now; an entry with that id is
        // replaced, and its waiting run then sees its channel closed. After end_all_runs the
        // run's wait is ended at once, with that call's text.
        void register_run(const std::string& id, AnalysisInfo info);

      private:
        friend class AnalysisRegistry;
        Locked(std::mutex& mu, AnalysisManager& m, const PingClock& c)
            : lock_(mu), manager_(&m), clock_(&c) {}
        std::unique_lock<std::mutex> lock_;
        AnalysisManager* manager_;
        const PingClock* clock_;
    };

    Locked lock() { return Locked(mu_, manager_, *clock_); }
    const PingClock& clock() const { return *clock_; }

    // Sends a signal to the run's waiting side; a run that no longer listens drops it without an
    // error. Fails with "key[{id}] not found in analysis_info".
    Status send_analysis_signal(const std::string& id, AnalysisSignal signal);
    // As send_analysis_signal, but only for a command of the run's own window; fails with
    // foreign_window_error otherwise and sends nothing.
    Status signal_from_window(const std::string& window, const std::string& id,
                              AnalysisSignal signal);
    // Records a life sign now. Fails with "key {id} not found in analysis info map".
    Status record_ping(const std::string& id);
    // The same, for a life sign of `window`, which must be the run's own window.
    Status record_ping(const std::string& id, const std::string& window);
    // A copy of the run's settings. Fails with "key {id} not found in analysis info map.".
    Result<AnalysisEnv> get_env(const std::string& id);
    // Removes the run and returns what it held. Fails as get_env.
    Result<AnalysisInfo> take(const std::string& id);
    // Removes the run if it is registered; for a launch that failed after registering.
    void remove(const std::string& id);
    // Aborts the wait of every run with `text`, and of every run registered from now on: once
    // the event loop has ended no engine can end a wait, and a run still on its way to its wait
    // (copying, say) would otherwise wait for nobody.
    void end_all_runs(const std::string& text);
    // Whether end_all_runs was called; cheap enough for a copy to ask between two files, and
    // safe from any thread.
    bool runs_ended() const { return ended_.load(std::memory_order_acquire); }
    // The text of end_all_runs, once it was called.
    std::optional<std::string> ended_text();
    size_t size();

    // Counts one run in progress, from its start to its last write, for as long as it lives.
    class RunHold {
      public:
        RunHold(RunHold&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
        RunHold& operator=(RunHold&&) = delete;
        ~RunHold();

      private:
        friend class AnalysisRegistry;
        explicit RunHold(AnalysisRegistry& r) : registry_(&r) {}
        AnalysisRegistry* registry_;
    };
    RunHold hold_run();
    // Waits up to `within` for every held run to end; whether they all did. An ending calls it
    // after end_all_runs, so that no run is cut off between two writes of its snapshot or its
    // import.
    bool wait_for_runs(std::chrono::milliseconds within);

  private:
    Status ping(const std::string& id, const std::string* window);

    std::mutex held_mu_;
    std::condition_variable held_cv_;
    size_t held_ = 0;
    std::mutex mu_;
    AnalysisManager manager_;
    std::atomic<bool> ended_{false};  // manager_.ended_text is set, read without the lock
    const PingClock* clock_;
};

// ANALYSIS_MANAGER: the process-wide registry, created empty at its first use.
AnalysisRegistry& analysis_manager();

}  // namespace tw::analysis
