/*
 * Plays both sides of the page bridge: the tests call the app as the rest of the program would,
 * while PageClient sockets send and read JSON lines as pages do. A page first attaches to a
 * window; after that its lines become commands, window events, menu or tray messages, and replies
 * and events come back on the same socket. Handlers run away from the test thread, so what they
 * store is guarded by a mutex, handed over through a promise or looked at only after the page has
 * read a reply. Two derived fixtures lower one limit each, so that a slow or stalled page reaches
 * it quickly.
 */
#include "shell/page_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "events/events.h"
#include "log_capture.h"
#include "util/log_util.h"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;
using test::PageClient;

TEST_F(Bridge, DeliveryToOneFromOneAndToAll) {
    auto main = attach("main");
    auto analysis = attach("analysis");
    EXPECT_TRUE(app->emit_to("main", "usageSituation", Json{{"pageName", "l"}}).ok());
    // An unknown target is no error for emit_to, as the event just reaches nobody. emit_from is
    // stricter: the window it names as the source must exist.
    EXPECT_TRUE(app->emit_to("nowhere", "lost", 1).ok());
    EXPECT_TRUE(app->emit_from("analysis", "startAnalysis", "").ok());
    EXPECT_FALSE(app->emit_from("nowhere", "startAnalysis", "").ok());
    EXPECT_TRUE(app->emit_all("notifyAnalysisProgress", Json{{"id", "x"}}).ok());
    // Sent last as a marker: the lists below leave it out, and whatever arrived before it is
    // compared whole, so an event delivered to the wrong window shows up as an extra entry.
    EXPECT_TRUE(app->emit_all("end", nullptr).ok());

    using V = std::vector<std::string>;
    // Only main gets usageSituation, while startAnalysis, emitted from analysis, reaches both
    // pages, the source's own included.
    EXPECT_EQ(events_until_end(*main),
              (V{"usageSituation", "startAnalysis", "notifyAnalysisProgress"}));
    EXPECT_EQ(events_until_end(*analysis), (V{"startAnalysis", "notifyAnalysisProgress"}));

    EXPECT_TRUE(app->emit_to("analysis", "payload", Json{{"b", 1}, {"a", "é"}}).ok());
    // Compared as raw text to pin the wire form: keys come out sorted although b was given first,
    // and the accented letter stays UTF-8 instead of becoming an escape.
    EXPECT_EQ(analysis->read_line(), R"({"event":"payload","payload":{"a":"é","b":1}})");
}

TEST_F(Bridge, AttachAnswersAndReplacement) {
    // This client never manages to attach. Both errors are read from the same connection, which
    // shows that a failed attach does not close it.
    PageClient stray(socket());
    stray.send(Json{{"attach", "nowhere"}});
    EXPECT_EQ((*stray.read())["error"], "window [nowhere] not found");
    stray.send(Json{{"menu", "import"}});
    EXPECT_EQ((*stray.read())["error"], "attach to a window first");

    PageClient first(socket());
    first.send(Json{{"attach", "analysis"}});
    EXPECT_EQ(*first.read(),
              (Json{{"attached", "analysis"}, {"route", "/analysis/analysis-idling"}}));
    // A window has one page at a time: the newcomer takes over, and the earlier page is told with
    // an error line before its connection ends.
    auto second = attach("analysis");
    EXPECT_TRUE(first.read()->contains("error"));
    EXPECT_FALSE(first.read());
    // read() returns nothing both on a timeout and at end of stream; at_eof() tells that the
    // connection was really closed.
    EXPECT_TRUE(first.at_eof());
    ASSERT_TRUE(app->eval("analysis", "location.href = '/analysis/x'").ok());
    EXPECT_EQ(*second->read(), (Json{{"eval", "location.href = '/analysis/x'"}}));
    EXPECT_FALSE(app->eval("nowhere", "x").ok());
}

// The inputs fail at different depths: text that does not parse, valid JSON that is not an object,
// a truncated object, an object without a known key, and a known key with an unknown value.
TEST_F(Bridge, MalformedLinesAreAnsweredAndThePageStays) {
    auto page = attach("main");
    for (std::string bad :
         {"not json", "[1,2]", "\"text\"", "{\"attach\":", "{}", "{\"windowEvent\":\"moved\"}"}) {
        page->send_line(bad);
        auto answer = page->read();
        ASSERT_TRUE(answer) << bad;
        EXPECT_TRUE(answer->contains("error")) << bad;
    }
    // The inner braces build the array [1,2]. Since the id could be read, the failure comes back
    // as that call's own err and not as a general error line.
    page->send(Json{{"id", 3}, {"cmd", "x"}, {"args", {1, 2}}});
    EXPECT_EQ(*page->read(), (Json{{"id", 3}, {"err", "args must be a JSON object"}}));
    ASSERT_TRUE(app->emit_to("main", "still", true).ok());
    EXPECT_EQ((*page->read())["event"], "still");
}

TEST_F(Bridge, CommandsRunOnTheLoopAndAnswerFromAnyThread) {
    auto page = attach("main");
    page->send(Json{{"id", 1}, {"cmd", "get_projects"}});
    // Without a handler installed, a command is still answered, so the page is not left waiting.
    EXPECT_EQ(*page->read(), (Json{{"id", 1}, {"err", "command get_projects not found"}}));

    std::atomic<bool> on_loop{false};
    std::thread worker;
    app->set_command_handler([&](CommandInvocation call) {
        // Assigned anew on each call, so the check at the end sees the value from the last one,
        // the dropped call.
        on_loop = app->window("main") && call.app == app.get();
        if (call.command == "sync")
            return call.reply.ok(Json{{"window", call.window}, {"args", call.arguments}});
        // Returning destroys the call and with it the last holder of its reply, which then answers
        // with the error expected for id 4.
        if (call.command == "dropped") return;  // never answered
        // Moving the call into the thread keeps its reply alive after the handler returns. Only
        // one command may take this branch: assigning to a std::thread that is still joinable ends
        // the program.
        worker = std::thread([call = std::move(call)] {
            call.reply.err("[Error] failed later");
            call.reply.ok(1);  // a second answer is ignored
        });
    });
    page->send(Json{{"id", 2}, {"cmd", "sync"}, {"args", {{"fullpath", "/p"}}}});
    EXPECT_EQ(*page->read(),
              (Json{{"id", 2}, {"ok", {{"args", {{"fullpath", "/p"}}}, {"window", "main"}}}}));
    page->send(Json{{"id", 3}, {"cmd", "async"}});
    EXPECT_EQ(*page->read(), (Json{{"id", 3}, {"err", "[Error] failed later"}}));
    page->send(Json{{"id", 4}, {"cmd", "dropped"}});
    EXPECT_EQ(*page->read(), (Json{{"id", 4}, {"err", "command ended without a reply"}}));
    EXPECT_TRUE(on_loop);
    worker.join();
}

// A call names the page it came from by a token that expires once the page hangs up, even while
// the page has so many calls unanswered that nothing more is read from it (so its end is not
// read either): work waiting for a server learns that nobody waits for its answer.
TEST_F(Bridge, ACallsCallerIsSeenToHaveGoneOnceItsPageHangsUp) {
    // Shared with the handler: lines read before the page hung up may still reach it once the
    // test has let the held calls go.
    struct Held {
        std::mutex mu;
        std::vector<CommandReply> replies;  // never answered while the test looks
    };
    auto state = std::make_shared<Held>();
    std::mutex& mu = state->mu;
    std::vector<CommandReply>& held = state->replies;
    app->set_command_handler([state](CommandInvocation call) {
        call.reply.waits_outside();  // as a fetch does: the page's next call need not wait
        std::lock_guard lock(state->mu);
        state->replies.push_back(std::move(call.reply));
    });
    // The handler appends on another thread, so even reading the size needs the lock.
    auto count = [&] {
        std::lock_guard lock(mu);
        return held.size();
    };
    auto leaving = attach("main");
    auto staying = attach("analysis");
    const size_t in_flight = BridgeOptions{}.max_commands_in_flight;
    // Two calls more than the limit are sent. The limit's worth from this page plus one from the
    // other page should be held, hence the in_flight + 1 below.
    for (size_t id = 0; id < in_flight + 2; ++id) leaving->send(Json{{"id", id}, {"cmd", "fetch"}});
    staying->send(Json{{"id", 1}, {"cmd", "fetch"}});
    for (auto until = std::chrono::steady_clock::now() + 10s;
         count() < in_flight + 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    // The wait above stops as soon as the expected count is reached; this pause gives a call
    // beyond the limit time to arrive and fail the check.
    std::this_thread::sleep_for(100ms);
    std::weak_ptr<const void> left, stays;
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(held.size(), in_flight + 1);  // the leaving page's input waits
        left = held.front().caller();
        // owner_before compares which control block two pointers share, without locking them. A
        // caller that differs from left in either direction belongs to the other page. Were none
        // found, stays would remain empty, which counts as expired and fails the check below.
        for (const auto& r : held)
            if (r.caller().owner_before(left) || left.owner_before(r.caller())) stays = r.caller();
        EXPECT_FALSE(left.expired());
        EXPECT_FALSE(stays.expired());
    }

    // Destroying the client closes its socket. The replies are still held at this point, so the
    // expiry awaited next cannot come from their being released.
    leaving.reset();
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !left.expired() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(left.expired());
    EXPECT_FALSE(stays.expired());
    std::vector<CommandReply> ended;
    {
        std::lock_guard lock(mu);
        ended.swap(held);
    }
    ended.clear();  // answered with an error, outside the lock the handler takes
}

// A page that only stops sending (it shut its socket's writing half) is still waited for: its
// calls' caller lives on, their answers and its window's events reach it; once it closes for
// good, its caller is seen to have gone.
TEST_F(Bridge, APageThatOnlyStopsSendingIsWaitedForUntilItCloses) {
    auto state = std::make_shared<std::pair<std::mutex, std::vector<CommandReply>>>();
    app->set_command_handler([state](CommandInvocation call) {
        call.reply.waits_outside();
        std::lock_guard lock(state->first);
        state->second.push_back(std::move(call.reply));
    });
    // Returns a copy so that callers can loop without the lock. Copies of a reply stand for the
    // same call, so answering through the copy answers the page.
    auto held = [&] {
        std::lock_guard lock(state->first);
        return state->second;
    };
    auto page = attach("main");
    for (int id : {1, 2}) page->send(Json{{"id", id}, {"cmd", "fetch"}});
    page->end_sending();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         held().size() < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);  // its end has been read by now
    ASSERT_EQ(held().size(), 2u);
    const std::weak_ptr<const void> caller = held().front().caller();
    EXPECT_FALSE(caller.expired());
    for (const CommandReply& reply : held()) reply.ok(7);
    EXPECT_EQ(*page->read(), (Json{{"id", 1}, {"ok", 7}}));
    EXPECT_EQ(*page->read(), (Json{{"id", 2}, {"ok", 7}}));
    EXPECT_TRUE(app->emit_to("main", "later", 1).ok());
    EXPECT_EQ(page->read_line(), R"({"event":"later","payload":1})");

    page.reset();
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !caller.expired() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    // The answered replies are still stored in state, so keeping a reply does not keep its caller
    // alive.
    EXPECT_TRUE(caller.expired());
    std::lock_guard lock(state->first);
    state->second.clear();
}

// The program may end right after a call's answer is made on another thread (the last command
// of a command-line run): settle() lets that answer reach the page before the bridge goes.
TEST_F(Bridge, SettleDeliversAnAnswerMadeLaterBeforeTheBridgeStops) {
    auto page = attach("main");
    std::promise<void> called;
    std::thread worker;
    app->set_command_handler([&](CommandInvocation call) {
        worker = std::thread([call = std::move(call)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            call.reply.ok("late");
        });
        // Set after worker is assigned, so once the test wakes, the call is in progress and the
        // later join sees the thread.
        called.set_value();
    });
    page->send(Json{{"id", 1}, {"cmd", "late"}});
    called.get_future().wait();
    // The answer comes about 200 ms after the handler starts; the 20 seconds are only an upper
    // bound. Without this wait, stop_bridge could run before the answer exists.
    app->settle(std::chrono::seconds(20));
    app->stop_bridge();  // drops whatever was still queued
    // The bridge is already gone, but bytes written to a Unix socket before it closed can still be
    // read by the other end.
    EXPECT_EQ(page->read(), (Json{{"id", 1}, {"ok", "late"}}));
    worker.join();

    // With nothing in progress and no bridge, settle returns at once.
    app->settle(std::chrono::seconds(20));
}

TEST_F(Bridge, WindowMenuAndTrayMessagesReachTheirHooks) {
    std::promise<std::vector<std::string>> seen;
    std::vector<std::string> log;
    app->set_window_event_handler([&](const WindowEvent& e) {
        log.push_back(e.label + ":" + std::to_string(int(e.kind)) + ":" +
                      std::to_string(e.windows_left));
        // Preventing the close keeps main open, so its closeRequested is logged without a
        // destroyed entry after it.
        return e.label == "main" ? CloseAction::Prevent : CloseAction::Proceed;
    });
    app->set_menu_handler(
        [&](const MenuEvent& e) { log.push_back("menu " + e.window + ":" + e.item_id); });
    app->set_tray_handler([&](const TrayEvent& e) {
        log.push_back("tray " + std::to_string(int(e.kind)) + ":" + e.item_id);
        // Quit is the last message sent, so its handler passes out a copy of the complete log and
        // the test thread never reads the vector that the handlers write to. A promise takes a
        // value only once, so quit may be sent only once.
        if (e.item_id == "quit") seen.set_value(log);
    });
    auto main = attach("main");
    auto analysis = attach("analysis");
    analysis->send(Json{{"windowEvent", "closeRequested"}});
    EXPECT_EQ(*analysis->read(), (Json{{"closed", true}}));
    // Waiting for the end of this page before main sends anything fixes the order of entries from
    // two separate connections.
    EXPECT_FALSE(analysis->read());
    main->send(Json{{"windowEvent", "focused"}});
    main->send(Json{{"windowEvent", "closeRequested"}});
    main->send(Json{{"menu", "import"}});
    main->send(Json{{"tray", "left"}});
    main->send(Json{{"tray", "quit"}});
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Window entries read label:kind:windows_left. The close of analysis gives kind 2 for the
    // request and then kind 3 once it is destroyed, with 1 window left; main gives 0 for focused
    // and 2 for its prevented request.
    EXPECT_EQ(future.get(),
              (std::vector<std::string>{"analysis:2:0", "analysis:3:1", "main:0:0", "main:2:0",
                                        "menu main:import", "tray 0:", "tray 3:quit"}));
    EXPECT_TRUE(app->window("main")->focused);
    EXPECT_FALSE(app->window("analysis"));
}

TEST_F(Bridge, LastWindowDestroyedEndsTheLoop) {
    auto page = attach("main");
    ASSERT_TRUE(app->destroy("analysis").ok());
    // No window event handler is installed here to prevent the close, so main goes too, and as the
    // last window it ends the loop with code 0.
    ASSERT_TRUE(app->close("main").ok());
    EXPECT_EQ(*page->read(), (Json{{"closed", true}}));
    loop.join();
    EXPECT_EQ(loop_code, 0);
    EXPECT_EQ(app->window_count(), 0u);
    // The loop thread was joined above, and joining it again would throw. A fresh thread leaves
    // the member joinable.
    loop = std::thread([] {});
}

TEST_F(Bridge, LogRecordsReachAttachedPages) {
    log::uninstall();
    auto config = log_util::default_config(0);
    // With the webview as the only output, records travel through the sender as events to the
    // attached pages.
    config.outputs = {log_util::LogOutput::Webview};
    ASSERT_TRUE(log_util::setup_logger(
                    config, log_util::LogHost{{}, "Twinscope", events::log_record_sender(app)})
                    .ok());
    auto page = attach("analysis");  // attaching logs too; skip what came before
    TW_LOG_WARN("twinscope::test", "watch out");
    std::optional<Json> m;
    while ((m = page->read()) &&
           (*m)["payload"]["message"].get<std::string>().find("watch out") == std::string::npos) {
    }
    // Done before the assertions, because a failing ASSERT returns at once and would leave this
    // logger installed for later tests.
    log::uninstall();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["event"], "log://log");
    EXPECT_EQ((*m)["payload"]["level"], 4);
    EXPECT_EQ((*m)["payload"]["message"].get<std::string>().rfind("[20", 0), 0u);
}

TEST_F(Bridge, SocketIsPrivateAndOtherUsersAreRefused) {
    struct stat st {};
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // Changing the user below takes root. The file mode has already been checked, so that part
    // counts for other users as well.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";

    // Open the way past the file modes so that the peer check itself is what refuses.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(socket().c_str(), 0666);
    pid_t pid = fork();
    // The child reports through its exit code: 10 for a failed change of user, 11 for no
    // connection, 12 for a missing refusal, 13 for a connection left open. _exit skips the exit
    // handlers and stdio buffers copied from the parent.
    if (pid == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        PageClient page(socket());
        if (!page.connected()) _exit(11);
        page.send(Json{{"attach", "main"}});
        auto answer = page.read_line();
        if (!answer || answer->find("refused") == std::string::npos) _exit(12);
        if (page.read_line() || !page.at_eof()) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto own = attach("main");  // the program's own user still gets in
}

// Lowers the bound on queued output to 64 KiB, so that a page which does not read overruns it
// after a few events.
class SlowPage : public Bridge {
  protected:
    BridgeOptions options() override {
        BridgeOptions o{dir / "bridge.sock"};
        o.max_queue_bytes = 64 * 1024;
        return o;
    }
};

TEST_F(SlowPage, IsDroppedWithoutBlockingTheOthers) {
    auto slow = attach("analysis");
    auto reader = attach("main");
    std::string chunk(10 * 1024, 'x');
    auto started = std::chrono::steady_clock::now();
    // 600 events of 10 KiB come to about 6 MB, over 90 times the bound. Each emit must still
    // succeed, even after the page was dropped, and the time check shows that none waits for the
    // page.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(app->emit_to("analysis", "big", chunk).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    while (slow->read_line()) {
    }
    EXPECT_TRUE(slow->at_eof());
    ASSERT_TRUE(app->emit_all("after", 1).ok());
    EXPECT_EQ((*reader->read())["event"], "after");
    auto again = attach("analysis");  // the window takes a new page
}

// The bound is for output that waits behind what is being written, not for one large answer:
// answers the page asked for arrive whole however large, with the events queued behind them.
TEST_F(SlowPage, AnswersLargerThanTheBoundReachAReadingPageWhole) {
    auto page = attach("main");
    // One answer is 1 MiB, 16 times the queue bound of this fixture.
    const std::string big(1 << 20, 'a');
    std::vector<std::thread> workers;
    app->set_command_handler([&](CommandInvocation call) {
        workers.emplace_back([&, call = std::move(call)] {
            call.reply.ok(big);
            ASSERT_TRUE(app->emit_to("main", "behind", 1).ok());
        });
    });
    for (int id : {1, 2, 3}) page->send(Json{{"id", id}, {"cmd", "log"}});
    int answers = 0, events = 0;
    // Three answers and three events make six. The workers race, so only the counts are fixed, not
    // the order. Once all six have been read, each handler call has added its thread, and the
    // vector can be joined without a lock.
    while (answers + events < 6) {
        auto m = page->read(std::chrono::seconds(20));
        ASSERT_TRUE(m) << answers << " answers, " << events << " events";
        if (m->contains("ok")) {
            EXPECT_EQ((*m)["ok"], big);
            ++answers;
        } else {
            EXPECT_EQ((*m)["event"], "behind");
            ++events;
        }
    }
    for (auto& w : workers) w.join();
    ASSERT_TRUE(app->emit_to("main", "still", true).ok());
    EXPECT_EQ((*page->read())["event"], "still");
}

// Shortens the time a page may leave its pending output untouched to 300 ms.
class StalledPage : public Bridge {
  protected:
    BridgeOptions options() override {
        BridgeOptions o{dir / "bridge.sock"};
        o.max_stall = std::chrono::milliseconds(300);
        return o;
    }
};

TEST_F(StalledPage, APageThatTakesNoneOfItsAnswerIsDroppedWithTheReason) {
    test::LogCapture logs;
    auto stalled = attach("analysis");
    auto reader = attach("main");
    // 8 MiB is far more than a socket normally buffers, so the write cannot finish unless the page
    // reads.
    app->set_command_handler(
        [](CommandInvocation call) { call.reply.ok(std::string(8 << 20, 'a')); });
    stalled->send(Json{{"id", 1}, {"cmd", "big"}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logs.find(log::Level::Warn, "took none of its messages").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The full text is checked apart from the wait above, and it must appear once: the 300 ms
    // limit is reported as 0.3 s.
    EXPECT_EQ(logs.find(log::Level::Warn,
                        "dropped the page of window [analysis]: it took none of its messages for "
                        "0.3 s")
                  .size(),
              1u);
    while (stalled->read_line()) {
    }
    EXPECT_TRUE(stalled->at_eof());
    // A page that reads is not affected, however long it waits between messages.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The reader was idle for 600 ms, twice the limit, with nothing waiting for it. Getting the
    // whole answer now shows that the stall time counts only while output is pending.
    reader->send(Json{{"id", 2}, {"cmd", "big"}});
    auto answer = reader->read(std::chrono::seconds(20));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"].get<std::string>().size(), size_t{8} << 20);
    auto again = attach("analysis");
}

}  // namespace
}  // namespace tw::shell
