// A headless application with a real database whose window "main" has a page attached over the
// page bridge; the dispatcher runs the installed command bodies. For testing commands as a page
// calls them.
#pragma once

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <thread>

#include "database/db_test_util.h"
#include "lib/command_bodies.h"
#include "lib/command_dispatch.h"
#include "shell/headless_app.h"
#include "shell/page_client.h"
#include "test_support.h"

namespace tw::test {

class BridgeDb : public MigratedDb {
  protected:
    void SetUp() override {
        MigratedDb::SetUp();
        if (HasFatalFailure()) return;
        app_ = shell::HeadlessApp::create();
        ASSERT_TRUE(app_->create_window({"main", "index.html", "Main"}).ok());
        ASSERT_TRUE(app_->start_bridge({work_ / "bridge.sock"}).ok());
        app_->state().manage(std::make_shared<db::DbPool>(*pool_));
        app_->set_command_handler(
            lib::make_invoke_handler(lib::installed_command_bodies(), workers_.get_executor()));
        loop_ = std::thread([this] { app_->run(); });
        page_ = std::make_unique<PageClient>(work_ / "bridge.sock");
        page_->send(Json{{"attach", "main"}});
        auto attached = page_->read();
        ASSERT_TRUE(attached && (*attached)["attached"] == "main");
    }
    void TearDown() override {
        if (!app_) return;
        app_->exit_loop(0);
        if (loop_.joinable()) loop_.join();
        workers_.join();
        app_->stop_bridge();
    }
    // One call; {"ok": value} or {"err": text}.
    Json call(const std::string& command, const Json& args = Json::object()) {
        int id = ++next_id_;
        page_->send(Json{{"id", id}, {"cmd", command}, {"args", args}});
        auto answer = page_->read(std::chrono::seconds(30));
        if (!answer) return Json{{"err", "<no answer>"}};
        answer->erase("id");
        return *answer;
    }

    TempDir work_;
    std::shared_ptr<shell::HeadlessApp> app_;
    std::thread loop_;
    asio::thread_pool workers_{2};
    std::unique_ptr<PageClient> page_;
    int next_id_ = 0;
};

}  // namespace tw::test
