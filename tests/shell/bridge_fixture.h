// A headless application with two windows ("main" at index.html, "analysis" idling) whose event
// loop runs on a thread, and pages of the page bridge attached to its windows. Override
// options() to start the bridge with other limits.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "page_client.h"
#include "shell/headless_app.h"
#include "test_support.h"

namespace tw::shell {

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        app = HeadlessApp::create();
        ASSERT_TRUE(app->create_window({"main", "index.html", "Main"}).ok());
        ASSERT_TRUE(app->create_window({"analysis", "/analysis/analysis-idling", "Analysis"}).ok());
        ASSERT_TRUE(app->start_bridge(options()).ok());
        loop = std::thread([this] { loop_code = app->run(); });
    }
    void TearDown() override {
        app->exit_loop(0);
        loop.join();
        app.reset();
    }
    virtual BridgeOptions options() { return BridgeOptions{dir / "bridge.sock"}; }
    std::filesystem::path socket() const { return dir / "bridge.sock"; }

    // A page attached to `label`, its attach answer checked.
    std::unique_ptr<test::PageClient> attach(const std::string& label) {
        auto page = std::make_unique<test::PageClient>(socket());
        EXPECT_TRUE(page->connected());
        page->send(Json{{"attach", label}});
        auto answer = page->read();
        EXPECT_TRUE(answer && (*answer)["attached"] == label) << (answer ? answer->dump() : "");
        return page;
    }

    // Every event name the page receives up to the marker event "end".
    static std::vector<std::string> events_until_end(test::PageClient& page) {
        std::vector<std::string> names;
        while (auto m = page.read()) {
            if ((*m)["event"] == "end") return names;
            names.push_back((*m)["event"]);
        }
        names.push_back("<no end>");
        return names;
    }

    test::TempDir dir;
    std::shared_ptr<HeadlessApp> app;
    std::thread loop;
    int loop_code = -1;
};

}  // namespace tw::shell
