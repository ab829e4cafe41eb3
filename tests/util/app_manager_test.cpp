/*
 * Tests the watchdog that ends analysis runs whose window has been silent for 600 seconds, and the
 * setup and shutdown of the manager that owns it. A run is registered with the sending end of a
 * channel; a check compares its last sign of life with a clock moved by hand, asks for the window
 * to be closed, sends the no-ping signal and drops the run from the registry. Most of the logic is
 * driven by calling the check directly with the period set to an hour, while two tests let the
 * watchdog run on a thread pool. Setup has to come before a check or a shutdown, and the pool is
 * joined after shutdown so that the watchdog has ended first.
 */
#include "util/app_manager.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "analysis/run_watch.h"
#include "lib/setup.h"
#include "log_capture.h"
#include "shell/headless_app.h"
#include "test_support.h"
#include "util/log.h"

namespace tw::app_manager {
namespace {

using namespace std::chrono_literals;
using analysis::AnalysisInfo;
using analysis::AnalysisRegistry;
using analysis::AnalysisSignal;
using analysis::ManualPingClock;
using analysis::PingTime;

// Turns a plain offset into a clock time, so that tests can count from zero.
PingTime at(std::chrono::milliseconds ms) {
    return PingTime{} + ms;
}

// Windows that are open, and the close requests the watchdog made.
struct FakeWindows {
    // Guards both lists: the watchdog calls the closer on a pool thread while the test reads them
    // on its own.
    std::mutex mu;
    std::vector<std::string> open{"analysis", "analysis-2"};
    std::vector<std::string> closed;

    // The returned callback holds a pointer to this object, so the windows must outlive the
    // watchdog that was given it.
    decltype(WatchdogOptions::close_window) closer() {
        return [this](const AppHandle&, const std::string& label, const std::string&) {
            std::lock_guard lock(mu);
            auto it = std::find(open.begin(), open.end(), label);
            if (it == open.end()) return WindowClose::NotFound;
            // A label is taken out once its close is requested, so a second request for it gives
            // NotFound and closed would show no duplicate.
            open.erase(it);
            closed.push_back(label);
            return WindowClose::Requested;
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while the watchdog goes on.
    std::vector<std::string> closed_labels() {
        std::lock_guard lock(mu);
        return closed;
    }
};

using test::LogCapture;

using test::eventually;

// The order of the members matters: registry refers to clock and watch to registry, so they are
// built in that order and destroyed in reverse.
struct Watchdog : ::testing::Test {
    asio::thread_pool pool{2};
    ManualPingClock clock{at(0ms)};
    AnalysisRegistry registry{clock};
    analysis::RunWatch watch{registry};
    FakeWindows windows;
    AppManager manager;

    // Runs before the members are destroyed. Shutdown tells the watchdog to stop, and the join
    // waits until its work has left the pool, so nothing still uses the registry or the windows.
    // The result is dropped because a test may have shut the manager down already, which makes
    // this call fail.
    ~Watchdog() override {
        (void)manager.shutdown();
        pool.join();
    }

    // A check only when called: the period is long enough that the watchdog never wakes.
    void setup_idle() {
        WatchdogOptions options;
        options.period = 1h;
        options.registry = &watch;
        options.close_window = windows.closer();
        ASSERT_TRUE(manager.setup(nullptr, pool.get_executor(), options).ok());
    }
    // Sets the clock before registering, so pinged_at becomes the run's first sign of life. The
    // clock stays there afterwards; tests move it on themselves. The caller keeps the receiver to
    // see which signal the run got.
    analysis::SignalReceiver add_run(const std::string& id, const std::string& label,
                                     std::chrono::milliseconds pinged_at) {
        auto [tx, rx] = make_channel<AnalysisSignal>();
        AnalysisInfo info;
        info.sender = std::move(tx);
        info.window_label = label;
        clock.set(at(pinged_at));
        registry.lock().register_run(id, std::move(info));
        // The move is spelled out because a name from a structured binding isn't moved implicitly
        // on return.
        return std::move(rx);
    }
    bool registered(const std::string& id) { return registry.lock()->analysis_info.count(id) > 0; }
};

// Both times are cut to whole seconds before they are subtracted. The ping at 10.9 s counts as 10,
// so 609.999 s gives 609 - 10 = 599 and 610.1 s gives 610 - 10 = 600, although just 599.2 s have
// really passed.
TEST_F(Watchdog, A599SecondSilenceIsLeftAloneAndA600SecondOneEndsTheRun) {
    setup_idle();
    auto rx = add_run("r1", "analysis", 10'900ms);
    clock.set(at(609'999ms));  // 599 whole seconds
    ASSERT_TRUE(manager.check_analysis_window_alive().ok());
    EXPECT_TRUE(registered("r1"));
    EXPECT_TRUE(windows.closed_labels().empty());
    EXPECT_FALSE(rx.try_recv().has_value());

    clock.set(at(610'100ms));  // 600 whole seconds
    ASSERT_TRUE(manager.check_analysis_window_alive().ok());
    EXPECT_FALSE(registered("r1"));
    EXPECT_EQ(windows.closed_labels(), std::vector<std::string>{"analysis"});
    auto signal = rx.try_recv();
    ASSERT_TRUE(signal.has_value());
    EXPECT_EQ(*signal, AnalysisSignal::no_ping());
    EXPECT_EQ(signal->text, "NO PING FOR LONG TIME");
}

// The ping at 599 s becomes the new start: at 1198 s the silence is 599 s and the run stays, at
// 1199 s it is 600 s and the run ends.
TEST_F(Watchdog, ALifeSignRestartsTheSilence) {
    setup_idle();
    auto rx = add_run("r1", "analysis", 0ms);
    clock.set(at(599'000ms));
    ASSERT_TRUE(registry.record_ping("r1").ok());
    clock.set(at(1'198'000ms));
    ASSERT_TRUE(manager.check_analysis_window_alive().ok());
    EXPECT_TRUE(registered("r1"));
    clock.set(at(1'199'000ms));
    ASSERT_TRUE(manager.check_analysis_window_alive().ok());
    EXPECT_FALSE(registered("r1"));
}

// At 700 s the first two runs have been silent for 700 s and the third for 200 s. The label
// "closed-already" isn't among the open windows, so its close gives NotFound; that run must still
// be signalled and removed, and must not keep the next one from being handled.
TEST_F(Watchdog, SilentRunsAreAllHandledEvenWhenTheirWindowIsGone) {
    setup_idle();
    LogCapture logs;
    auto gone = add_run("r-gone", "closed-already", 0ms);
    auto open = add_run("r-open", "analysis-2", 0ms);
    auto alive = add_run("r-alive", "analysis", 500'000ms);
    clock.set(at(700'000ms));
    ASSERT_TRUE(manager.check_analysis_window_alive().ok());

    EXPECT_EQ(windows.closed_labels(), std::vector<std::string>{"analysis-2"});
    EXPECT_EQ(gone.try_recv(), AnalysisSignal::no_ping());
    EXPECT_EQ(open.try_recv(), AnalysisSignal::no_ping());
    EXPECT_FALSE(alive.try_recv().has_value());
    EXPECT_FALSE(registered("r-gone"));
    EXPECT_FALSE(registered("r-open"));
    EXPECT_TRUE(registered("r-alive"));

    auto lines = logs.messages("twinscope::analysis::analysis_manager");
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("window [closed-already] not found...")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("closed window [analysis-2] [r-open]"));
    EXPECT_TRUE(
        has("no signal from window [analysis-2] [r-open] more than 700 secs. try to "
            "close this window."));
    EXPECT_TRUE(has("removing analysis info from map. cnt[2]"));
    EXPECT_TRUE(has("removed analysis [r-gone] info from map"));
    EXPECT_TRUE(has("removed analysis [r-open] info from map"));
}

TEST_F(Watchdog, TheWatchdogEndsASilentRunAndStopsOnShutdown) {
    WatchdogOptions options;
    options.period = 2ms;
    options.registry = &watch;
    options.close_window = windows.closer();
    ASSERT_TRUE(manager.setup(nullptr, pool.get_executor(), options).ok());
    auto rx = add_run("r1", "analysis", 0ms);
    // The run was registered at 0 ms, so this jump makes it 600 s silent for the next wake of the
    // watchdog.
    clock.set(at(600'000ms));

    auto signal = rx.recv_for(3s);
    ASSERT_TRUE(signal.has_value());
    ASSERT_TRUE(signal->ok());
    EXPECT_EQ(signal->value(), AnalysisSignal::no_ping());
    // The signal may arrive before the run has left the registry, hence the wait.
    EXPECT_TRUE(eventually([&] { return !registered("r1"); }, 3s));
    EXPECT_EQ(windows.closed_labels(), std::vector<std::string>{"analysis"});

    EXPECT_FALSE(manager.watchdog_finished());
    ASSERT_TRUE(manager.shutdown().ok());
    // Shutdown returning doesn't mean the watchdog has ended yet, so its end is waited for too.
    EXPECT_TRUE(eventually([&] { return manager.watchdog_finished(); }, 3s));

    // The watchdog is gone: a second shutdown fails on sending, the handle stays readable.
    auto again = manager.shutdown();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), kChannelClosedOnSend);
    EXPECT_TRUE(manager.get_app_handle().ok());
}

// Calls 1 to 9 fail, call 10 succeeds and sets the count back to zero, and calls 11 to 20 are the
// ten failures in a row, so it ends at 20. Without the reset it would end at call 11.
TEST_F(Watchdog, TenFailedChecksInARowEndTheWatchdogAndASuccessResetsTheCount) {
    // Nine failures, one success, then failures until the watchdog gives up.
    std::atomic<int> calls{0};
    WatchdogOptions options;
    options.period = 1ms;
    options.registry = &watch;
    options.check = [&]() -> Status {
        int n = ++calls;
        if (n == 10) return {};
        return Error("broken");
    };
    ASSERT_TRUE(manager.setup(nullptr, pool.get_executor(), options).ok());
    ASSERT_TRUE(eventually([&] { return manager.watchdog_finished(); }, 3s));
    // With a period of 1 ms, a watchdog still at work would push the count past 20 in this time.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 20);
}

// With start-up's options the watchdog asks the shell to close the window.
TEST(AppManager, ClosesTheSilentRunsWindowThroughTheShell) {
    auto app = shell::HeadlessApp::create();
    ASSERT_TRUE(app->create_window({"analysis", "/analysis/r1/run", "Analysis"}).ok());
    std::thread loop([&] { app->run(); });
    asio::thread_pool pool{1};
    ManualPingClock clock{at(0ms)};
    AnalysisRegistry registry{clock};
    analysis::RunWatch watch{registry};
    AppManager manager;
    // Only the period and the registry are replaced, so the closing callback is the one start-up
    // uses.
    WatchdogOptions options = watchdog_options();
    options.period = 1h;
    options.registry = &watch;
    ASSERT_TRUE(manager.setup(app, pool.get_executor(), options).ok());

    auto [tx, rx] = make_channel<AnalysisSignal>();
    AnalysisInfo info;
    info.sender = std::move(tx);
    registry.lock().register_run("r1", std::move(info));
    clock.set(at(600'000ms));
    ASSERT_TRUE(manager.check_analysis_window_alive().ok());
    EXPECT_EQ(rx.try_recv(), AnalysisSignal::no_ping());
    EXPECT_TRUE(eventually([&] { return !app->window("analysis").has_value(); }, 3s));

    // The watchdog is stopped and its pool drained while the app's loop still runs; then the loop
    // is told to exit so that its thread can be joined.
    ASSERT_TRUE(manager.shutdown().ok());
    pool.join();
    app->exit_loop(0);
    loop.join();
}

// A second setup reports success but keeps the first handle, and shutdown leaves that handle
// readable. The pool's join returns after a single shutdown, so the second setup must leave no
// watchdog running.
TEST(AppManager, SetupGetAndShutdownFollowTheSlotsState) {
    asio::thread_pool pool{1};
    AppManager manager;
    auto handle = manager.get_app_handle();
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().message(), "app manager is None");
    auto down = manager.shutdown();
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().message(), "app_manager is None");

    AppHandle first_handle = shell::HeadlessApp::create();
    AppHandle second_handle = shell::HeadlessApp::create();
    WatchdogOptions options;
    options.period = 1h;
    ASSERT_TRUE(manager.setup(first_handle, pool.get_executor(), options).ok());
    ASSERT_TRUE(manager.setup(second_handle, pool.get_executor(), options).ok());
    EXPECT_EQ(manager.get_app_handle()->get(), first_handle.get());

    ASSERT_TRUE(manager.shutdown().ok());
    EXPECT_EQ(manager.get_app_handle()->get(), first_handle.get());
    pool.join();
}

}  // namespace
}  // namespace tw::app_manager
