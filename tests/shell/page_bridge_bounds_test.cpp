// What pages can make the bridge hold and how long: a page that reads nothing holds a bounded
// amount however much it asks for, a page that reads slowly keeps its place, and connections
// that stay silent are closed so that they keep no one out.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "log_capture.h"
#include "shell/page_bridge.h"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;
using test::PageClient;

constexpr size_t kUnsentBound = 256 << 10;
constexpr size_t kInFlight = 4;

// The application's bridge is its own; this one is started here so that the test can ask it
// what it holds. The application is its host, as for its own bridge.
class HeldBytes : public Bridge {
  protected:
    void SetUp() override {
        Bridge::SetUp();
        BridgeOptions o{dir / "held.sock"};
        o.max_unsent_bytes = kUnsentBound;
        o.max_commands_in_flight = in_flight();
        auto started = PageBridge::start(o, *app);
        ASSERT_TRUE(started.ok());
        bridge = std::move(*started);
    }
    void TearDown() override {
        // The windows' pages first: they use the bridge's sockets.
        auto labels = app->window_labels();
        for (const auto& label : labels) (void)app->destroy(label);
        if (labels.empty()) app->exit_loop(0);
        loop.join();
        bridge.reset();
        app.reset();
    }
    std::unique_ptr<PageClient> attach_held(const std::string& label) {
        auto page = std::make_unique<PageClient>(dir / "held.sock");
        page->send(Json{{"attach", label}});
        auto answer = page->read();
        EXPECT_TRUE(answer && (*answer)["attached"] == label) << (answer ? answer->dump() : "none");
        return page;
    }
    // The largest amount held while `calls` stops growing for a while (the page reads nothing,
    // so what the program holds then is what it keeps holding).
    size_t held_once_settled(const std::atomic<int>& calls) {
        size_t most = 0;
        int seen = -1;
        for (auto until = std::chrono::steady_clock::now() + 30s;
             calls != seen && std::chrono::steady_clock::now() < until;) {
            seen = calls;
            for (int i = 0; i < 15; ++i) {
                most = std::max(most, bridge->held_bytes());
                std::this_thread::sleep_for(20ms);
            }
        }
        return most;
    }

    // Sends many reads, each answered with `answer_size` bytes, to a page that reads nothing:
    // the bridge holds its bound and one answer (or `answers` of them), not one answer a line;
    // then every answer comes.
    void reads_hold_the_bound_and_one_answer(PageClient& page, const std::atomic<int>& calls,
                                             size_t answer_size, size_t answers = 1) {
        const int asked = 16;
        for (int id = 1; id <= asked; ++id) page.send(Json{{"id", id}, {"cmd", "read"}});
        EXPECT_LE(held_once_settled(calls), kUnsentBound + answers * answer_size + (64 << 10));
        EXPECT_LT(calls, asked);
        std::set<int> answered;
        while (answered.size() < size_t(asked)) {
            auto m = page.read(20s);
            ASSERT_TRUE(m) << answered.size() << " answers";
            answered.insert((*m)["id"].get<int>());
        }
        EXPECT_EQ(*answered.rbegin(), asked);
    }

    virtual size_t in_flight() const { return kInFlight; }

    std::unique_ptr<PageBridge> bridge;
};

// The application's own limit of commands in flight, far above what this page sends.
class HeldBytesOfCommandsAnsweredInOrder : public HeldBytes {
  protected:
    size_t in_flight() const override { return BridgeOptions{}.max_commands_in_flight; }
};

// Synchronous commands (file reads among them) are answered one after another on the event
// loop: a page that sends many at once and reads nothing holds the bound and one answer, not
// an answer for every line it sent.
TEST_F(HeldBytesOfCommandsAnsweredInOrder, HoldTheBoundAndOneAnswer) {
    const std::string big(4 << 20, 'a');
    std::atomic<int> calls{0};
    app->set_command_handler([&](CommandInvocation call) {
        ++calls;
        call.reply.ok(big);
    });
    auto page = attach_held("main");
    ASSERT_NO_FATAL_FAILURE(reads_hold_the_bound_and_one_answer(*page, calls, big.size()));
}

// Commands that build their answers on other threads, paced by their page as the store's reads
// are: a page that sends many at once and reads nothing holds the bound and the answers of the
// builds it may have under way at first. A command that waits outside holds none of the others.
TEST_F(HeldBytesOfCommandsAnsweredInOrder, AnswersMadeElsewhereHoldTheBoundAndOneAnswer) {
    const std::string big(4 << 20, 'a');
    std::atomic<int> calls{0};
    std::mutex mu;
    std::vector<std::thread> workers;
    CommandReply outside;
    app->set_command_handler([&](CommandInvocation call) {
        if (call.command == "outside") {
            std::lock_guard lock(mu);
            call.reply.waits_outside();
            outside = call.reply;
            return;
        }
        // Not under the lock: the build may start at once.
        call.reply.start_build([&, reply = call.reply] {
            std::lock_guard lock(mu);
            ++calls;
            workers.emplace_back([&big, reply] { reply.ok(big); });
        });
    });
    auto page = attach_held("main");
    page->send(Json{{"id", 0}, {"cmd", "outside"}});
    ASSERT_NO_FATAL_FAILURE(reads_hold_the_bound_and_one_answer(*page, calls, big.size(),
                                                                BridgeOptions{}.first_builds));
    {
        std::lock_guard lock(mu);
        outside.ok("late");
    }
    EXPECT_EQ(page->read(), (Json{{"id", 0}, {"ok", "late"}}));
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mu);
        ended.swap(workers);
    }
    for (auto& w : ended) w.join();
}

// Each command answers 1 MiB; the page asks for 64 of them and reads nothing, then reads.
TEST_F(HeldBytes, APageThatAsksMuchAndReadsNothingHoldsABoundedAmount) {
    const std::string big(1 << 20, 'a');
    std::atomic<int> calls{0};
    app->set_command_handler([&](CommandInvocation call) {
        ++calls;
        call.reply.ok(big);
    });
    auto page = attach_held("main");
    const int asked = 64;
    for (int id = 1; id <= asked; ++id) page->send(Json{{"id", id}, {"cmd", "read"}});

    // What the commands already running answer is queued whole, beyond the bound.
    const size_t bound = kUnsentBound + kInFlight * (big.size() + 64) + (64 << 10);
    size_t held = held_once_settled(calls);
    EXPECT_LE(held, bound);
    EXPECT_LT(calls, asked);

    // Nothing is lost: as the page reads, the rest of its commands run.
    std::set<int> answered;
    while (answered.size() < size_t(asked)) {
        auto m = page->read(20s);
        ASSERT_TRUE(m) << answered.size() << " answers";
        EXPECT_EQ((*m)["ok"], big);
        answered.insert((*m)["id"].get<int>());
    }
    EXPECT_EQ(*answered.rbegin(), asked);
    EXPECT_EQ(calls, asked);
}

// Lines that are not commands are answered too: their answers count toward the same bound.
TEST_F(HeldBytes, ErrorAnswersToAPageThatReadsNothingAreBounded) {
    auto page = attach_held("main");
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "x\n";
    page->send_line(lines.substr(0, lines.size() - 1));
    // Answers of 46 bytes each: 900 KiB when all are made.
    std::atomic<int> none{0};
    EXPECT_LE(held_once_settled(none), kUnsentBound + (64 << 10));
    int errors = 0;
    while (errors < 20000) {
        auto m = page->read(20s);
        ASSERT_TRUE(m) << errors << " answers";
        ASSERT_EQ((*m)["error"], "each line must be one JSON object");
        ++errors;
    }
}

// Window, menu and tray lines wait in the page's socket while the event loop is busy, one of
// them in the loop's queue; none is lost and their order is kept.
TEST_F(Bridge, EventLinesWaitForABusyLoopAndNoneIsLost) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    app->set_command_handler([released](CommandInvocation call) {
        released.wait();  // the loop is busy until the test releases it
        call.reply.ok(nullptr);
    });
    std::vector<std::string> menus;
    int trays = 0;
    app->set_menu_handler([&](const MenuEvent& e) { menus.push_back(e.item_id); });
    app->set_tray_handler([&](const TrayEvent&) { ++trays; });
    auto busy = attach("analysis");
    auto page = attach("main");  // an attach is decided on the loop: before it is busy
    busy->send(Json{{"id", 1}, {"cmd", "block"}});
    std::string lines;
    const int sent = 20'000;
    for (int i = 0; i < sent; ++i)
        lines += (i % 2 ? Json{{"tray", "left"}} : Json{{"menu", std::to_string(i)}}).dump() + "\n";
    std::thread sender([&] { page->send_raw(lines); });  // blocks while the loop is busy
    std::this_thread::sleep_for(500ms);
    release.set_value();
    sender.join();
    EXPECT_EQ(busy->read(), (Json{{"id", 1}, {"ok", nullptr}}));
    page->send(Json{{"id", 2}, {"cmd", "block"}});  // answered after the lines before it
    while (auto m = page->read(20s))
        if (m->value("id", 0) == 2) break;
    app->post([&] { app->exit_loop(0); });
    loop.join();
    loop = std::thread([] {});
    ASSERT_EQ(menus.size(), size_t(sent / 2));
    for (int i = 0; i < sent / 2; ++i) ASSERT_EQ(menus[i], std::to_string(2 * i));
    EXPECT_EQ(trays, sent / 2);
}

class SlowReader : public Bridge {
  protected:
    BridgeOptions options() override {
        BridgeOptions o{dir / "bridge.sock"};
        o.max_stall = 600ms;
        return o;
    }
};

// The socket tells the writer it may write again only once most of its buffer has drained: a
// page that takes 4 KiB at a time is slower than that, yet it reads.
TEST_F(SlowReader, APageThatTakesItsAnswerSlowlyKeepsItsPlace) {
    test::LogCapture logs;
    app->set_command_handler(
        [](CommandInvocation call) { call.reply.ok(std::string(512 << 10, 'a')); });
    auto page = attach("main");
    page->send(Json{{"id", 1}, {"cmd", "big"}});
    while (!page->has_line()) {
        ASSERT_GT(page->take(4096), 0u) << "the page was dropped";
        std::this_thread::sleep_for(30ms);
    }
    auto answer = page->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"].get<std::string>().size(), size_t{512} << 10);
    EXPECT_TRUE(logs.find(log::Level::Warn, "dropped the page").empty());
}

class SilentConnections : public Bridge {
  protected:
    BridgeOptions options() override {
        BridgeOptions o{dir / "bridge.sock"};
        o.max_attach_wait = 300ms;
        o.max_line_pause = 1s;
        o.max_unsent_bytes = 64 << 10;
        o.max_commands_in_flight = 1;
        return o;
    }
};

TEST_F(SilentConnections, AreClosedWithAWarnAndKeepNoPageOut) {
    test::LogCapture logs;
    // More than may wait at once: silent ones and ones that hold half a line.
    std::vector<std::unique_ptr<PageClient>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<PageClient>(socket()));
        if (i % 2) silent.back()->send_raw(R"({"attach":"main")");
    }
    for (auto& s : silent) {
        while (s->read_line(5s)) {  // the refused ones are told why
        }
        ASSERT_TRUE(s->at_eof());
    }
    auto page = attach("main");
    EXPECT_GE(logs.find(log::Level::Warn,
                        "closed a connection that had not attached: it did not attach within 0.3 s")
                  .size(),
              32u);
}

// A connection that stops in the middle of a line before its attach holds one of the few
// places to wait; an attached page holds its window, and may pause in a line (its line is
// bounded by size).
TEST_F(SilentConnections, OnlyAConnectionNotAttachedIsClosedForStoppingMidLine) {
    test::LogCapture logs;
    auto page = attach("main");
    page->send_raw(R"({"id":1,"cmd":)");
    PageClient unattached(socket());
    unattached.send_raw(R"({"attach":)");
    std::this_thread::sleep_for(1500ms);
    page->send_line(R"("nothing"})");
    auto answer = page->read();
    ASSERT_TRUE(answer) << "the attached page was dropped";
    EXPECT_EQ((*answer)["id"], 1);
    EXPECT_TRUE(logs.find(log::Level::Warn, "dropped the page").empty());
    while (unattached.read_line(5s)) {
    }
    EXPECT_TRUE(unattached.at_eof());
    EXPECT_EQ(logs.find(log::Level::Warn, "closed a connection that had not attached").size(), 1u);
}

// While the program reads nothing from a page (its output waits), the page cannot go on with
// its line: that is no stop of its own.
TEST_F(SilentConnections, APageWhoseInputWaitsIsNotDroppedForItsPartOfALine) {
    test::LogCapture logs;
    app->set_command_handler(
        [](CommandInvocation call) { call.reply.ok(std::string(1 << 20, 'a')); });
    auto page = attach("main");
    page->send_raw("{\"id\":1,\"cmd\":");
    std::this_thread::sleep_for(100ms);
    page->send_raw("\"big\"}\n{\"id\":2,");
    std::this_thread::sleep_for(2s);  // reads nothing: its output waits, and so does its input
    auto first = page->read();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["id"], 1);
    page->send_line("\"cmd\":\"big\"}");
    auto second = page->read();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["id"], 2);
    EXPECT_TRUE(logs.find(log::Level::Warn, "dropped the page").empty());
}

}  // namespace
}  // namespace tw::shell
