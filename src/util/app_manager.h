// The application manager: a process-wide slot that keeps a copy of the application handle for
// code that runs without one, and the watchdog task that ends analysis runs whose window has
// fallen silent. Start-up sets it up, passing the registry of runs and the window closer; the
// destruction of the last window shuts it down.
//
// The watchdog wakes every period (3 s): it ends on a shutdown message, closes the window of every
// run without a life sign for 600 s or more, ends that run's wait with NoPing ("NO PING FOR LONG
// TIME") and removes the run; it gives up after ten failed checks in a row.
// Lock order: the analysis registry before the application manager, never the other way round.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "util/channel.h"
#include "util/result.h"

namespace tw::shell {
class App;
}

namespace tw::app_manager {

// The shell's handle of the running application; copies refer to one application.
using AppHandle = std::shared_ptr<shell::App>;

inline constexpr std::chrono::milliseconds kWatchdogPeriod{3000};
inline constexpr const char* kCheckTarget = "twinscope::analysis::analysis_manager";
inline constexpr unsigned kMaxFailedChecks = 10;
inline constexpr int kShutdownChecks = 30;

// What became of the watchdog's request to close a silent run's window.
enum class WindowClose { Requested, NotFound, ShowsOtherRoute };

// The registry of analysis runs as the watchdog needs it (analysis/run_watch.h adapts
// ANALYSIS_MANAGER to it).
class WatchedRuns {
  public:
    virtual ~WatchedRuns() = default;
    // Closes the window `label` of the silent run `id` while it still shows the run's `route`
    // (the shared window may serve the next run by now); true when a close was requested.
    using CloseWindow = std::function<Result<bool>(const std::string& id, const std::string& label,
                                                   const std::string& route)>;
    // One pass, holding the registry's lock throughout: for every run without a life sign for
    // 600 s or more, `close_window`, then NoPing to its waiting side; then removes those runs.
    // Stops at the first error.
    virtual Status end_silent_runs(const CloseWindow& close_window) = 0;
};

struct WatchdogOptions {
    std::chrono::milliseconds period = kWatchdogPeriod;
    // The registry to watch; without one every check fails with "analysis_manager is None".
    WatchedRuns* registry = nullptr;
    // Asks the open window with this label to close while it shows `route` (the shell carries
    // the close out later, and checks the route again then). Null closes nothing.
    std::function<WindowClose(const AppHandle&, const std::string& label, const std::string& route)>
        close_window;
    // What the watchdog runs every period; null means check_analysis_window_alive.
    std::function<Status()> check;
};

class AppManager {
  public:
    AppManager() = default;
    AppManager(const AppManager&) = delete;
    AppManager& operator=(const AppManager&) = delete;

    // Stores the handle and starts the watchdog on `executor`. A second call changes nothing.
    Status setup(AppHandle app, asio::any_io_executor executor, WatchdogOptions options);
    // A copy of the stored handle; "app manager is None" before set-up.
    Result<AppHandle> get_app_handle();
    // Asks the watchdog to stop, looks 30 times whether it has, then aborts it. The handle stays.
    Status shutdown();
    // One pass of the watchdog over the registry.
    Status check_analysis_window_alive();
    // Whether the watchdog task has ended (false before set-up).
    bool watchdog_finished();

    struct Watchdog;

  private:
    Result<bool> close_window(const std::string& id, const std::string& label,
                              const std::string& route);

    struct Value {
        AppHandle app_handle;
        std::optional<Sender<std::monostate>> sender;
        std::shared_ptr<Watchdog> handle;
    };

    std::mutex mu_;
    std::optional<Value> value_;
    WatchdogOptions options_;
};

// The process-wide manager and the operations start-up, the shell and the analysis window host
// call on it.
AppManager& app_manager();
Status setup_app_manager(AppHandle app, asio::any_io_executor executor,
                         WatchdogOptions options = {});
Result<AppHandle> get_app_handle();
Status shutdown_app_manager();

}  // namespace tw::app_manager
