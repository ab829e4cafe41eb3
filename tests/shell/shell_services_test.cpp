// The smaller services of the shell: event loop, dialogs, start at login, child processes,
// exit, managed state, the reply of a command call and the event payload forms.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "events/events.h"
#include "shell/autostart.h"
#include "shell/command_invocation.h"
#include "shell/headless_app.h"
#include "shell/process.h"
#include "shell/unix_address.h"
#include "test_support.h"
#include "util/env.h"

namespace tw::shell {
namespace {

TEST(EventLoop, RunsPostedWorkInOrderOnTheLoopThread) {
    EventLoop loop;
    loop.quit(7);  // a quit before run still ends it
    EXPECT_EQ(loop.run(), 7);

    std::vector<int> order;
    std::atomic<bool> all_on_loop{true};
    std::vector<std::thread> posters;
    // Each value holds its thread and its position: thread 2's item 57 is 2057, and dividing by
    // 1000 gives the thread back, since positions stay below 100.
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                loop.post([&, t, i] {
                    all_on_loop = all_on_loop && loop.on_loop_thread();
                    order.push_back(t * 1000 + i);
                });
        });
    for (auto& p : posters) p.join();
    // Posted after the joins, so all 400 items are queued ahead of it. Quitting from inside the
    // loop lets them run first, and the earlier quit(7) does not carry over into this second run.
    loop.post([&] { loop.quit(3); });
    loop.post([&] { order.push_back(-1); });  // after quit: dropped
    EXPECT_EQ(loop.run(), 3);
    ASSERT_EQ(order.size(), 400u);
    EXPECT_TRUE(all_on_loop);
    for (int t = 0; t < 4; ++t) {  // each thread's work keeps its order
        int last = -1;
        for (int v : order) {
            if (v / 1000 != t) continue;
            EXPECT_GT(v, last);
            last = v;
        }
    }
}

TEST(Dialogs, AskOnlyATerminalAndTakeOnlyYes) {
    struct Case {
        bool interactive;
        std::string typed;
        bool answer;
    };
    // Surrounding blanks and letter case are ignored, yet the whole word must match, so yess is
    // refused. Empty input counts as no, and without a terminal even a typed yes does.
    const Case cases[] = {{false, "yes\n", false}, {true, "yes\n", true}, {true, " Y \n", true},
                          {true, "no\n", false},   {true, "", false},     {true, "yess\n", false}};
    for (const auto& c : cases) {
        std::string typed = c.typed;
        // The extra byte is the string's NUL. It keeps the size above zero for the empty case,
        // which fmemopen may otherwise reject.
        FILE* in = fmemopen(typed.data(), typed.size() + 1, "r");
        char* shown = nullptr;
        size_t shown_size = 0;
        FILE* out = open_memstream(&shown, &shown_size);
        Dialogs dialogs(in, out, c.interactive);
        EXPECT_EQ(dialogs.ask("Question", "Initialize the DB?"), c.answer) << c.typed;
        dialogs.message("Message", "done");
        std::fclose(in);
        // open_memstream sets the pointer and size reliably only on a flush or close, so the text
        // is read after this. The buffer then belongs to the caller, hence the free.
        std::fclose(out);
        std::string text(shown, shown_size);
        free(shown);
        // Checked for the non-interactive case too: the question is printed even when no answer is
        // taken.
        EXPECT_EQ(text.rfind("Question: Initialize the DB?", 0), 0u);
        EXPECT_NE(text.find("Message: done\n"), std::string::npos);
    }
}

TEST(Autostart, EntryLaunchesWithTheFlag) {
    test::TempDir tmp;
    auto old = env::get("XDG_CONFIG_HOME");
    // Points the entry at a temporary directory, so the user's real autostart settings stay
    // untouched. The old value, or its absence, is put back at the end.
    env::set("XDG_CONFIG_HOME", tmp.str());
    EXPECT_FALSE(*autostart::is_enabled());
    ASSERT_TRUE(autostart::enable("/opt/my apps/twin$scope%").ok());
    EXPECT_TRUE(*autostart::is_enabled());
    std::string entry = test::read_file(tmp / "autostart/com.twinscope.app.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    // The path is quoted for its space. A percent sign is doubled because Exec uses it for field
    // codes, and the dollar gets a backslash that is itself escaped once more by the desktop
    // file's string rules, so two backslashes stand before it in the file.
    EXPECT_NE(entry.find("\nExec=\"/opt/my apps/twin\\\\$scope%%\" --autostart\n"),
              std::string::npos)
        << entry;
    ASSERT_TRUE(autostart::disable().ok());
    EXPECT_FALSE(*autostart::is_enabled());
    // Disabling what is already disabled succeeds.
    EXPECT_TRUE(autostart::disable().ok());
    if (old)
        env::set("XDG_CONFIG_HOME", *old);
    else
        env::unset("XDG_CONFIG_HOME");
}

TEST(Process, ArgumentsReachTheChildUntouched) {
    test::TempDir tmp;
    // The second sh becomes $0 and the rest become the positional parameters. printf repeats its
    // format for each one, so an argument that had been split, expanded or run on the way would
    // change the output. The options' first field sets the directory that pwd prints.
    auto out = process::run({"sh", "-c", "printf '%s|' \"$@\"; pwd; echo err >&2; exit 4", "sh",
                             "a b", "$HOME", "; rm -rf /", "*"},
                            {tmp.path()});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->out,
              "a b|$HOME|; rm -rf /|*|" + std::filesystem::canonical(tmp.path()).string() + "\n");
    EXPECT_EQ(out->err, "err\n");
    // A non-zero exit is a result, not an error; only a program that cannot be started, or an
    // empty argument list, makes run fail.
    EXPECT_EQ(out->exit_code, 4);

    EXPECT_FALSE(process::run({"/no/such/program"}).ok());
    EXPECT_FALSE(process::run({}).ok());

    auto child = process::spawn({"sleep", "30"});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child->kill(SIGTERM).ok());
    // Death by a signal is reported as the shell does it, 128 plus the signal number: 143 for
    // SIGTERM.
    EXPECT_EQ(*child->wait(), 128 + SIGTERM);
}

// The program ignores SIGPIPE for itself only: a child that writes into a closed pipe must still
// end as children do, by the signal.
TEST(Process, ChildrenGetTheDefaultSigpipeBack) {
    // An ignored signal stays ignored across fork and exec, so without a reset the child would
    // live through its own kill and print survived.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    auto killed = process::run({"sh", "-c", "kill -PIPE $$; echo survived"});
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(killed.ok()) << killed.error().message();
    EXPECT_EQ(killed->exit_code, 128 + SIGPIPE);
    EXPECT_EQ(killed->out, "");
}

// Children that write without pause on both streams keep the pipes ready; the time limit must
// still end the wait, and the answer is the time-out's, with what was read so far.
TEST(Process, TimeLimitHoldsForChildrenThatNeverStopWriting) {
    process::Options options;
    options.time_limit = std::chrono::milliseconds(100);
    // The background writers inherit both pipes, so ending the direct child alone would not bring
    // the streams to their end.
    auto out = process::run({"sh", "-c", "yes & yes & yes >&2 & exec yes >&2"}, options);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->exit_code, -1);
    // What was read before the limit is kept whole, however little a busy machine let through.
    EXPECT_EQ(out->out.find_first_not_of("y\n"), std::string::npos);
    EXPECT_EQ(out->err.find_first_not_of("y\n"), std::string::npos);
}

// A child that prints without end costs no memory: each stream keeps its tail, where the
// reason of a failure is, and never a part of a character.
TEST(Process, OutputIsKeptAsABoundedTail) {
    // The byte count is a multiple of 6, the length of one noise line, so the noise ends on a full
    // line just before the reason. Of these 8 MB the default keeps the last 64 KiB.
    auto out = process::run(
        {"sh", "-c", "yes noise | head -c 8388606 >&2; printf 'the reason' >&2; printf out"});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->err.size(), size_t{64} << 10);
    EXPECT_TRUE(out->err.ends_with("noise\nnoise\nthe reason"));
    EXPECT_EQ(out->out, "out");

    process::Options options;
    options.max_output_bytes = 5;
    // The output is 6 bytes, a two-byte character and four letters. The last 5 would begin in the
    // middle of that character, so its second byte goes too and 4 remain. The literal is split
    // because the hex escape would otherwise swallow the letters after it.
    out = process::run({"printf",
                        "\xc3\xa9"
                        "abcd"},
                       options);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->out, "abcd");
}

// Both shell sockets take their address here: the longest path that fits keeps its NUL.
TEST(UnixAddress, PathsUpToTheLimitFitAndLongerOnesAreRefused) {
    std::string longest(kMaxUnixPathBytes, 'p');
    auto fits = unix_address(longest);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->sun_family, AF_UNIX);
    // Reading the field as a C string relies on the NUL after the longest path. One byte more is
    // refused, not cut short, since a shortened path would name another socket.
    EXPECT_EQ(std::string(fits->sun_path), longest);
    EXPECT_FALSE(unix_address(longest + "p").has_value());
}

TEST(App, ExitFlushesPendingOutputFirst) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        auto app = HeadlessApp::create();
        std::fputs("buffered, not yet written", stdout);  // a pipe: fully buffered
        app->exit(9);
    }
    // The parent must close its own copy of the writing end, or the read loop below would never
    // see the end of the pipe.
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 9);
    EXPECT_EQ(got, "buffered, not yet written");
}

TEST(App, WindowRecordsAndManagedState) {
    auto app = HeadlessApp::create();
    ASSERT_TRUE(app->create_window({"main", "index.html", "T", 1600, 900, false}).ok());
    // The label identifies a window, so a second one with the same label is refused and the first
    // record stays as it was.
    EXPECT_FALSE(app->create_window({"main", "other.html", "Again"}).ok());
    ASSERT_TRUE(app->set_title("main", "Twinscope (v1)").ok());
    ASSERT_TRUE(app->show("main").ok());
    ASSERT_TRUE(app->set_focus("main").ok());
    auto w = *app->window("main");
    EXPECT_EQ(w.title, "Twinscope (v1)");
    EXPECT_EQ(w.width, 1600);
    EXPECT_TRUE(w.shown && w.focused);
    EXPECT_FALSE(app->hide("gone").ok());

    struct Pool {
        int n;
    };
    EXPECT_TRUE(app->state().manage(std::make_shared<Pool>(Pool{1})));
    // State is held once per type: a second Pool is refused and the first stays in place. Asking
    // for a type that was not stored gives null.
    EXPECT_FALSE(app->state().manage(std::make_shared<Pool>(Pool{2})));
    EXPECT_EQ(app->state().get<Pool>()->n, 1);
    EXPECT_EQ(app->state().get<int>(), nullptr);
    EXPECT_FALSE(*app->updater().check());
}

// Focusing through the shell raises what a window system raises: the window that loses the
// focus is blurred, the other focused; a window that has the focus already raises nothing.
TEST(App, FocusingAWindowRaisesItsWindowEvents) {
    auto app = HeadlessApp::create();
    for (const char* label : {"main", "analysis"})
        ASSERT_TRUE(app->create_window({label, "index.html", ""}).ok());
    std::vector<std::pair<std::string, WindowEventKind>> seen;
    app->set_window_event_handler([&](const WindowEvent& e) {
        seen.emplace_back(e.label, e.kind);
        return CloseAction::Proceed;
    });
    ASSERT_TRUE(app->set_focus("main").ok());
    ASSERT_TRUE(app->set_focus("analysis").ok());
    ASSERT_TRUE(app->set_focus("analysis").ok());
    EXPECT_FALSE(app->set_focus("gone").ok());
    // Posted after the focus calls, so events they may have put on the loop are handled before it
    // ends.
    app->post([&] { app->exit_loop(0); });
    app->run();
    using K = WindowEventKind;
    // The first call raises one event and the second raises two, the blur ahead of the focus. The
    // repeated call and the unknown label add nothing.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, WindowEventKind>>{
                        {"main", K::Focused}, {"main", K::Blurred}, {"analysis", K::Focused}}));
    EXPECT_FALSE(app->window("main")->focused);
    EXPECT_TRUE(app->window("analysis")->focused);
}

TEST(App, BridgeSocketPathFromTheEnvironmentElseTheCacheDirectory) {
    test::TempDir tmp;
    auto saved_socket = env::get("TWINSCOPE_BRIDGE_SOCKET");
    auto saved_cache = env::get("TW_APP_CACHE_DIR");
    env::set("TW_APP_CACHE_DIR", (tmp / "cache").string());
    env::unset("TWINSCOPE_BRIDGE_SOCKET");
    auto app = HeadlessApp::create();
    ASSERT_TRUE(app->start_bridge({}).ok());
    EXPECT_TRUE(std::filesystem::exists(tmp / "cache/bridge.sock"));
    env::set("TWINSCOPE_BRIDGE_SOCKET", (tmp / "chosen.sock").string());
    // Starting again replaces the running bridge, and the path is looked up anew, so the variable
    // now wins over the cache directory.
    ASSERT_TRUE(app->start_bridge({}).ok());
    EXPECT_TRUE(std::filesystem::exists(tmp / "chosen.sock"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "cache/bridge.sock"));  // the old bridge cleaned up
    app.reset();
    EXPECT_FALSE(std::filesystem::exists(tmp / "chosen.sock"));
    for (auto [name, value] : {std::pair{"TWINSCOPE_BRIDGE_SOCKET", saved_socket},
                               std::pair{"TW_APP_CACHE_DIR", saved_cache}})
        value ? env::set(name, *value) : env::unset(name);
}

TEST(CommandReply, ExactlyOneAnswerFromManyThreads) {
    std::atomic<int> answers{0};
    std::string first;
    {
        CommandReply reply([&](bool ok, Json v) {
            ++answers;
            first = v.dump();
        });
        std::vector<std::thread> threads;
        // Each thread holds its own copy, but the copies share one answer: the first call wins and
        // the other seven do nothing. That is why the callback can write first without a lock.
        for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { reply.ok(i); });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(reply.answered());
    }
    // Checked after the block, so it also covers the destruction of the answered reply, which must
    // not call back again.
    EXPECT_EQ(answers, 1);
    CommandReply dropped([&](bool ok, Json v) {
        EXPECT_FALSE(ok);
        first = v;
    });
    // Assigning an empty reply releases the only holder of an unanswered call, and that triggers
    // the error answer.
    dropped = CommandReply();
    EXPECT_EQ(first, "command ended without a reply");
}

TEST(Events, PayloadForms) {
    EXPECT_EQ(dump_json(events::to_json(events::PageNamePayload{"l"})), R"({"pageName":"l"})");
    EXPECT_EQ(dump_json(events::to_json(events::IdPayload{"x"})), R"({"id":"x"})");
    EXPECT_EQ(dump_json(events::to_json(events::RecordPayload{"[..] m", 4})),
              R"({"level":4,"message":"[..] m"})");
    // The fields are given as status, new count, modified count, while the text is sorted by key,
    // so mod_cnt comes before new_cnt.
    EXPECT_EQ(dump_json(events::to_json(events::ImportResult{"analyzed", 0, 3})),
              R"({"analysis_status":"analyzed","mod_cnt":3,"new_cnt":0})");
}

}  // namespace
}  // namespace tw::shell
