/*
 * Holds one application handle for the process and runs a periodic check beside it on an asio
 * strand. The first setup stores the handle, the sending end of a shutdown channel and the task,
 * then starts the task, which alternates between a timer pause and a check. The default check goes
 * through the registry's pass back into close_window, which locks the manager. Shutdown sends a
 * message, polls for the end and falls back on aborting, since a pausing task does not notice the
 * message. The task's own flags have a second mutex, which it does not hold during a check.
 */
#include "util/app_manager.h"

#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "util/log.h"

namespace tw::app_manager {
namespace {

constexpr const char* kTarget = "twinscope::util::app_manager";

}  // namespace

// The watchdog task. Its steps run one at a time on a strand; `abort` may come from any thread
// and takes effect at the next pause.
struct AppManager::Watchdog : std::enable_shared_from_this<AppManager::Watchdog> {
    Watchdog(asio::any_io_executor ex, Receiver<std::monostate> rx,
             std::chrono::milliseconds period, std::function<Status()> check)
        : strand(asio::make_strand(ex)),
          timer(strand),
          receiver(std::move(rx)),
          period(period),
          check(std::move(check)) {}

    // Separate from the constructor because shared_from_this needs an owning shared_ptr. The
    // handler's copy keeps the task alive while it is queued.
    void start() {
        asio::post(strand, [self = shared_from_this()] {
            TW_LOG_INFO(kTarget, "analysis manager - background task spawned");
            self->loop();
        });
    }

    // Top of the loop: a shutdown message ends the task, otherwise pause.
    void loop() {
        {
            std::lock_guard lock(mu);
            // finish_locked rather than finish: mu is already held, and a std::mutex cannot be
            // locked twice by one thread.
            if (aborted || !receiver) return finish_locked();
            if (receiver->try_recv()) {
                TW_LOG_INFO(kTarget, "analysis manager - exit background task");
                return finish_locked();
            }
        }
        timer.expires_after(period);
        timer.async_wait([self = shared_from_this()](std::error_code ec) { self->wake(ec); });
    }

    void wake(std::error_code ec) {
        // Cancelling a timer that has already expired leaves ec clear, so the flag is asked as
        // well.
        if (ec || is_aborted()) return finish();
        // Runs with mu free: the check may wait for the manager's mu_, while shutdown holds mu_
        // and takes mu in is_finished and abort. Holding mu here could deadlock the two.
        Status checked = check();
        if (checked.ok()) {
            failures = 0;
        } else {
            ++failures;
            TW_LOG_ERROR(kTarget, "failed to check_analysis_window_alive. {}",
                         checked.error().message());
            // Only failures in a row count. The ninth compares 9 > 9 and the loop goes on; the
            // tenth compares 10 > 9 and ends the task.
            if (failures > kMaxFailedChecks - 1) {
                TW_LOG_ERROR(kTarget,
                             "check_analysis_window_alive failed more than eq {} times. exit "
                             "task...",
                             kMaxFailedChecks);
                return finish();
            }
        }
        loop();
    }

    // Ends the task at its next pause; the shutdown channel closes at once.
    void abort() {
        {
            std::lock_guard lock(mu);
            aborted = true;
            receiver.reset();
        }
        // An asio timer must not be used by two threads at once, so the cancel goes through the
        // strand. During a check it runs afterwards, when the task has already seen the flag.
        asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    }

    bool is_aborted() {
        std::lock_guard lock(mu);
        return aborted;
    }
    bool is_finished() {
        std::lock_guard lock(mu);
        return finished;
    }
    void finish() {
        std::lock_guard lock(mu);
        finish_locked();
    }
    // The caller holds mu. Dropping the receiver closes the channel, so a later send fails.
    void finish_locked() {
        finished = true;
        receiver.reset();
    }

    // Declared before timer, which is constructed from it: members are initialised in declaration
    // order.
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::mutex mu;
    std::optional<Receiver<std::monostate>> receiver;
    bool aborted = false;
    bool finished = false;
    unsigned failures = 0;
    std::chrono::milliseconds period;
    std::function<Status()> check;
};

Status AppManager::setup(AppHandle app, asio::any_io_executor executor, WatchdogOptions options) {
    TW_LOG_INFO(kTarget, "setting up app_manager...");
    {
        std::lock_guard lock(mu_);
        if (value_) return {};
        options_ = std::move(options);
        auto [tx, rx] = make_channel<std::monostate>();
        std::function<Status()> check = options_.check;
        if (!check) check = [this] { return check_analysis_window_alive(); };
        auto task =
            std::make_shared<Watchdog>(executor, std::move(rx), options_.period, std::move(check));
        value_ = Value{std::move(app), std::move(tx), task};
        // value_ is filled before the start, so a check finds the handle however soon it runs.
        task->start();
    }
    TW_LOG_INFO(kTarget, "setting up app_manager completed");
    return {};
}

Result<AppHandle> AppManager::get_app_handle() {
    std::lock_guard lock(mu_);
    if (!value_) return Error("app manager is None");
    return value_->app_handle;
}

Status AppManager::shutdown() {
    TW_LOG_INFO(kTarget, "shutting down app_manager ....");
    {
        std::lock_guard lock(mu_);
        if (!value_) return Error("app_manager is None");
        if (!value_->sender) return Error("sender is None");
        TW_LOG_INFO(kTarget, "sending shutting down request to app_manager ....");
        // Fails once the task has ended and closed its channel, for example after ten failed
        // checks; shutdown then returns that error.
        TW_TRY(value_->sender->send(std::monostate{}));
        if (!value_->handle) return Error("handle is None");
        bool finished = false;
        for (int i = 0; i < kShutdownChecks && !finished; ++i) {
            finished = value_->handle->is_finished();
            if (!finished) TW_LOG_INFO(kTarget, "awaiting app_manager to shutdown...");
        }
        // Cuts short a pause but does not wait for the end, so watchdog_finished may still be
        // false just after shutdown returns.
        if (!finished) value_->handle->abort();
    }
    TW_LOG_INFO(kTarget, "shutting down app_manager completed ....");
    return {};
}

bool AppManager::watchdog_finished() {
    std::lock_guard lock(mu_);
    return value_ && value_->handle && value_->handle->is_finished();
}

Status AppManager::check_analysis_window_alive() {
    // options_ is read without mu_, as only the first setup writes it, before the task starts.
    // Holding mu_ through the pass would reverse the lock order and block in close_window.
    if (!options_.registry) return Error("analysis_manager is None");
    return options_.registry->end_silent_runs(
        [this](const std::string& id, const std::string& label, const std::string& route) {
            return close_window(id, label, route);
        });
}

Result<bool> AppManager::close_window(const std::string& id, const std::string& label,
                                      const std::string& route) {
    TW_LOG_INFO(kCheckTarget, "try to lock app manager");
    std::lock_guard app_lock(mu_);
    if (!value_) return Error("app manager is None");
    TW_LOG_INFO(kCheckTarget, "try to close window [{}] [{}] ", label, id);
    // The closer runs with mu_ held, so it must not call get_app_handle or another method that
    // locks mu_.
    WindowClose closed = options_.close_window
                             ? options_.close_window(value_->app_handle, label, route)
                             : WindowClose::NotFound;
    if (closed == WindowClose::Requested) {
        TW_LOG_INFO(kCheckTarget, "closed window [{}] [{}]", label, id);
    } else if (closed == WindowClose::ShowsOtherRoute) {
        TW_LOG_INFO(kCheckTarget, "window [{}] shows another page; left open", label);
    } else {
        TW_LOG_INFO(kCheckTarget, "window [{}] not found...", label);
    }
    // A missing window or another route is reported as false, not as an error, which would stop
    // the registry's pass.
    return closed == WindowClose::Requested;
}

AppManager& app_manager() {
    // Never destroyed: the watchdog may still hold it while the process exits.
    static AppManager* manager = new AppManager();
    return *manager;
}

Status setup_app_manager(AppHandle app, asio::any_io_executor executor, WatchdogOptions options) {
    return app_manager().setup(std::move(app), std::move(executor), std::move(options));
}

Result<AppHandle> get_app_handle() {
    return app_manager().get_app_handle();
}

Status shutdown_app_manager() {
    return app_manager().shutdown();
}

}  // namespace tw::app_manager
