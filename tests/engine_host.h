// A headless application for whole-run tests: the windows `main` and `analysis`, the page bridge
// on a socket in a temporary folder, the installed command bodies with the engine's run commands
// bound to a registry of the test's own (its life signs on a clock the test moves), and the
// event loop on a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "analysis/analysis_manager.h"
#include "analysis/analysis_window.h"
#include "command/analysis/run.h"
#include "lib/command_bodies.h"
#include "lib/command_dispatch.h"
#include "shell/headless_app.h"
#include "test_support.h"

namespace tw::test {

// The run commands bound to `host`, the rest as installed.
inline lib::CommandBodies bodies_for(const analysis::WindowHost& host) {
    namespace cmd = command::analysis;
    using lib::AppRef;
    using lib::Text;
    using lib::Window;
    lib::CommandBodies b = lib::installed_command_bodies();
    b.wt_get_analysis_env = [host](Text id) { return cmd::wt_get_analysis_env(id, host); };
    b.wt_ping = [host](Window w, Text id) { return cmd::wt_ping(w.label, id, host); };
    b.wt_abort = [host](Window w, AppRef, Text id, Text m) {
        return cmd::wt_abort(w.label, id, m, host);
    };
    b.wt_exit = [host](Window w, AppRef, Text id, Text m) {
        return cmd::wt_exit(w.label, id, m, host);
    };
    b.wt_completion_analysis = [host](Window w, Text id) {
        return cmd::wt_completion_analysis(w.label, id, host);
    };
    return b;
}

class EngineHost {
  public:
    EngineHost() {
        // `main` keeps the event loop alive while `analysis` is closed and created again.
        ok_ = app->create_window({"main", "index.html", "Main"}).ok() &&
              analysis::create_analysis_window(app).ok();
        app->set_command_handler(lib::make_invoke_handler(bodies_for(host), pool.get_executor()));
        ok_ = ok_ && app->start_bridge(shell::BridgeOptions{socket()}).ok();
        loop_ = std::thread([this] { app->run(); });
    }
    ~EngineHost() {
        app->exit_loop(0);
        loop_.join();
        app->stop_bridge();
        pool.join();
    }
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    bool ok() const { return ok_; }
    std::filesystem::path socket() const { return dir / "bridge.sock"; }

    TempDir dir;
    std::shared_ptr<shell::HeadlessApp> app = shell::HeadlessApp::create();
    analysis::ManualPingClock clock{analysis::PingTime{} + std::chrono::seconds(1000)};
    analysis::AnalysisRegistry registry{clock};
    // A weak hold: the app keeps the command bodies, which keep a copy of this host.
    analysis::WindowHost host{&registry, [w = std::weak_ptr(app)]() -> Result<analysis::AppHandle> {
                                  if (auto a = w.lock()) return analysis::AppHandle(a);
                                  return Error("the application is gone");
                              }};
    asio::thread_pool pool{2};

  private:
    bool ok_ = false;
    std::thread loop_;
};

}  // namespace tw::test
