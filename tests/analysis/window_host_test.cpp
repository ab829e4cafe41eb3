// The analysis window host through the real headless shell and page bridge: the launch, the
// engine's run commands played by the scripted engine page, and the watchdog on the same window.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "analysis/analysis_window.h"
#include "analysis/run_watch.h"
#include "command/analysis/run.h"
#include "command/analysis_test_util.h"
#include "engine_host.h"
#include "engine_page.h"
#include "lib/command_bodies.h"
#include "lib/command_dispatch.h"
#include "lib/setup.h"
#include "project_analysis_handler/result_files.h"
#include "shell/headless_app.h"
#include "util/app_manager.h"
#include "util/log_util.h"

namespace tw::analysis {
namespace {

using namespace std::chrono_literals;
using test::EngineEnding;
using test::EnginePage;
using test::EngineRun;
using test::EngineScript;
using test::LogCapture;

using test::eventually;

// Compares whole lines, so an expected line must be given in full.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs the tests against the application, registry, clock and socket of EngineHost, adding ways to
// launch a run and to look at its entry and its window's route. Launching stamps a life sign from
// the host's clock, which the tests move by hand.
class WindowHostTest : public ::testing::Test, public test::EngineHost {
  protected:
    // The host is built before this runs. Its state is checked here because a failed ASSERT in
    // SetUp skips the test's body, which a constructor cannot do with ASSERT.
    void SetUp() override { ASSERT_TRUE(ok()); }

    // The non-default values (7, 42, 90, 3, "sjis") make a field that was lost or swapped on its
    // way to the engine page visible.
    AnalysisArgs args(const std::string& id) {
        AnalysisArgs a;
        a.analysis_id = id;
        a.db_project_id = 7;
        a.db_history_id = 42;
        a.original_target_path = (dir / "proj").string();
        a.target = (dir / "proj").string();
        a.outdir = (dir / id / "out").string();
        a.indir = (dir / id / "in").string();
        a.logfile = (dir / id / "run.log").string();
        a.default_scanignore_path = (dir / id / "in" / ".scanignore").string();
        a.char_encoding = "sjis";
        a.cpd_notification_max_cnt = 2000;
        a.days_to_retro = 90;
        a.cnt_to_retro = 3;
        // Creating the output folder also creates the run's own folder above it, where run.log is
        // to go.
        std::filesystem::create_directories(a.outdir);
        return a;
    }

    // A failed launch is recorded and yields an empty receiver, since ASSERT works only in
    // functions that return nothing. A test that goes on then fails at its receive.
    SignalReceiver launch(const std::string& id) {
        auto rx = analyse_project(args(id), host);
        EXPECT_TRUE(rx.ok()) << (rx.ok() ? "" : rx.error().message());
        return rx.ok() ? std::move(rx).value() : SignalReceiver();
    }

    bool registered(const std::string& id) { return registry.lock()->analysis_info.count(id) > 0; }
    // Dereferences the window, so it may be called only while the analysis window exists.
    std::string analysis_route() { return app->window(kAnalysisWindowLabel)->route; }
};

TEST_F(WindowHostTest, APageNavigatedToTheRunReadsItsSettingsAndCompletes) {
    LogCapture logs;
    // The page attaches before the launch, so the log must hold no warning about a missing engine
    // page; the next test covers the opposite order.
    EnginePage engine(socket());
    ASSERT_TRUE(engine.attached());
    EXPECT_EQ(engine.route(), kAnalysisIdleRoute);
    EXPECT_EQ(app->window("analysis")->title, kAnalysisWindowTitle);

    EngineScript script;
    script.output = [](const EngineRun& run) {
        return test::status_output(run, "repoNotModified");
    };
    // Playing the script waits for the navigation that the launch below causes, so it has to run
    // beside the test's own thread.
    auto played = std::async(std::launch::async, [&] { return engine.play(script); });
    SignalReceiver rx = launch("20240305_140709_042_a");
    auto signal = rx.recv_for(10s);
    EngineRun run = played.get();

    ASSERT_FALSE(run.failure) << *run.failure;
    EXPECT_EQ(run.route, "/analysis/20240305_140709_042_a/run");
    EXPECT_EQ(logs.find(log::Level::Warn, "engine page"), std::vector<std::string>{});
    // Two things are checked: that something arrived within 10 s, and that it was a signal and not
    // a closed channel.
    ASSERT_TRUE(signal && signal->ok());
    EXPECT_EQ(signal->value(), AnalysisSignal::exit("CLI_FINISHED"));
    // Settings as the launch built them: every key of the record, with its type.
    const Json& env = run.env;
    EXPECT_EQ(env.size(), 27u);
    EXPECT_EQ(env["dbProjectId"], 7);
    EXPECT_EQ(env["dbHistoryId"], 42);
    EXPECT_EQ(env["isCli"], false);
    EXPECT_EQ(env["cliOutputDirPath"], "");
    EXPECT_EQ(env["originalTargetPath"], (dir / "proj").string());
    EXPECT_EQ(env["target"], (dir / "proj").string());
    EXPECT_EQ(env["outdir"], (dir / "20240305_140709_042_a" / "out").string());
    EXPECT_EQ(env["indir"], (dir / "20240305_140709_042_a" / "in").string());
    EXPECT_EQ(env["logfile"], (dir / "20240305_140709_042_a" / "run.log").string());
    EXPECT_EQ(env["defaultScanignorePath"],
              (dir / "20240305_140709_042_a" / "in" / ".scanignore").string());
    EXPECT_EQ(env["charEncoding"], "sjis");
    for (const char* key : {"totalFilesizeLimit", "cpdNotificationThreshold",
                            "initialCpdNotificationThreshold", "oneSideModNotificationThreshold"})
        EXPECT_TRUE(env[key].is_number_float()) << key;
    // Looks at the text because a comparison of numbers treats 22 and 22.0 as equal.
    EXPECT_EQ(env.dump().find("\"cpdNotificationThreshold\":22.0") != std::string::npos, true);
    EXPECT_EQ(env["totalFilesizeLimit"], 1000.0);
    EXPECT_EQ(env["oneSideModNotificationThreshold"], 20.0);
    EXPECT_EQ(env["cpdNotificationMaxCnt"], 2000);
    EXPECT_TRUE(env["cpdNotificationMaxCnt"].is_number_unsigned());
    EXPECT_EQ(env["forceResetIndexedDb"], 0);
    EXPECT_EQ(env["noCheckCommit"], false);
    EXPECT_EQ(env["experimentalLangs"], "");
    EXPECT_EQ(env["disablePastAnalysis"], "");
    EXPECT_EQ(env["detectSuperEvil"], "");
    EXPECT_EQ(env["daysToRetro"], 90);
    EXPECT_EQ(env["cntToRetro"], 3);
    EXPECT_EQ(env["retroSpanDays"], 0);
    EXPECT_EQ(env["targetCommitHash"], "");
    EXPECT_EQ(env["targetCommitBranch"], "");
    EXPECT_EQ(env["disableOneSideMod"], false);
    // The record's members reach the engine in the order that it lists its options in.
    const std::string& line = run.answer("wt_get_analysis_env")->line;
    const std::string run_dir = (dir / "20240305_140709_042_a").string();
    // Doubled braces stand for single ones in a format string. {0} is the project folder, used for
    // both target paths, and {1} is the run's folder, under which the output, input, log and
    // ignore-file paths lie.
    const std::string record = fmt::format(
        R"({{"dbProjectId":7,"dbHistoryId":42,"isCli":false,"cliOutputDirPath":"",)"
        R"("originalTargetPath":"{0}","target":"{0}","outdir":"{1}/out","indir":"{1}/in",)"
        R"("logfile":"{1}/run.log","totalFilesizeLimit":1000.0,"cpdNotificationThreshold":22.0,)"
        R"("initialCpdNotificationThreshold":22.0,"cpdNotificationMaxCnt":2000,)"
        R"("oneSideModNotificationThreshold":20.0,"defaultScanignorePath":"{1}/in/.scanignore",)"
        R"("charEncoding":"sjis","forceResetIndexedDb":0,"noCheckCommit":false,)"
        R"("experimentalLangs":"","disablePastAnalysis":"","detectSuperEvil":"",)"
        R"("daysToRetro":90,"cntToRetro":3,"retroSpanDays":0,"targetCommitHash":"",)"
        R"("targetCommitBranch":"","disableOneSideMod":false}})",
        (dir / "proj").string(), run_dir);
    // The searched text ,"ok": is 6 characters long, so the substring starts at the record itself.
    // What remains after the record is the brace that closes the answer.
    EXPECT_EQ(line.substr(line.find(",\"ok\":") + 6), record + "}") << line;

    // The result file is where the run looks for it, the window is back on its idle page and
    // the run is gone.
    auto filelist = test::read_file(dir / "20240305_140709_042_a" / "out" / "filelist.json");
    EXPECT_TRUE(project_analysis_handler::read_file_list(filelist).ok());
    EXPECT_EQ(engine.route(), kAnalysisIdleRoute);  // the script came before the answer
    EXPECT_EQ(analysis_route(), kAnalysisIdleRoute);
    EXPECT_FALSE(registered("20240305_140709_042_a"));

    auto info = logs.messages_at(log::Level::Info);
    EXPECT_TRUE(contains(info, "got analysis window"));
    // The host's window was there already, so the launch must reuse it and not log a creation.
    EXPECT_FALSE(contains(info, "failed to get analysis window. try to create analysis window"));
    EXPECT_TRUE(contains(info, "MAX RESULTS          :2000"));
    EXPECT_TRUE(contains(info, "========== ping from window[analysis] =========="));
    EXPECT_TRUE(contains(info, "closing window for [20240305_140709_042_a]"));
    // The line is searched by its beginning; the full debug form is pinned in the tests of the
    // settings record.
    bool env_logged = false;
    for (const auto& m : info)
        env_logged =
            env_logged || m.rfind("analysis_env: AnalysisEnv { db_project_id: 7, ", 0) == 0;
    EXPECT_TRUE(env_logged);

    // A second completion finds nothing and says so between two rules.
    auto again = engine.call("wt_completion_analysis", {{"analysisId", "20240305_140709_042_a"}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "key[20240305_140709_042_a] not found in analysis_info");
    auto errors = logs.errors();
    // Guards the iterator arithmetic below, which would step before the beginning with fewer than
    // three lines. Only the tail is compared, so earlier errors do not matter.
    ASSERT_GE(errors.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(errors.end() - 3, errors.end()),
              (std::vector<std::string>{std::string(29, '='),
                                        "key[20240305_140709_042_a] not found in analysis_info",
                                        std::string(29, '=')}));
}

TEST_F(WindowHostTest, ALateAttachLearnsTheRunRouteAndAClosedWindowIsCreatedAgain) {
    ASSERT_TRUE(app->destroy(kAnalysisWindowLabel).ok());
    // The destruction may be carried out later by the event loop, so the test waits until the
    // window is gone. Otherwise the launch could still find it and skip the creation being tested.
    ASSERT_TRUE(eventually([&] { return !app->window(kAnalysisWindowLabel); }));

    LogCapture logs;
    // The launch must succeed with no page attached; the run then stays on its route until one
    // comes.
    SignalReceiver rx = launch("run-late");
    ASSERT_TRUE(app->window(kAnalysisWindowLabel));
    EXPECT_EQ(app->window(kAnalysisWindowLabel)->title, kAnalysisWindowTitle);
    EXPECT_TRUE(contains(logs.messages_at(log::Level::Info),
                         "failed to get analysis window. try to create analysis window"));
    // Nobody to run it yet: the log says where the engine page is awaited.
    EXPECT_EQ(logs.find(log::Level::Warn, "engine page"),
              std::vector<std::string>{
                  "no page is attached to the window `analysis`: the run waits for an engine "
                  "page to attach to it on the page bridge at " +
                  socket().string()});

    // This page was not there to receive the navigation script, so it can learn the route only
    // from attaching.
    EnginePage engine(socket());  // after the navigation
    ASSERT_TRUE(engine.attached());
    EXPECT_EQ(engine.route(), "/analysis/run-late/run");
    EngineScript script;
    // Unlike a completion, this ending signals the run but neither removes its entry nor takes the
    // window back to the idle page, as the checks below show.
    script.ending = EngineEnding::Exit;
    script.message = "usage: target is required";
    EngineRun run = engine.play(script);
    ASSERT_FALSE(run.failure) << *run.failure;
    EXPECT_EQ(rx.recv_for(5s)->value(), AnalysisSignal::exit("usage: target is required"));
    EXPECT_TRUE(registered("run-late"));  // left for the watchdog
    EXPECT_EQ(analysis_route(), "/analysis/run-late/run");
    auto errors = logs.errors();
    // A message from the engine is logged as four lines: a rule of 38 signs, the command, the text
    // and the same rule.
    ASSERT_GE(errors.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(errors.end() - 4, errors.end()),
              (std::vector<std::string>{std::string(38, '='), "wt_exit called",
                                        "usage: target is required", std::string(38, '=')}));
}

TEST_F(WindowHostTest, TheRouteReachesThePageEscapedAsOneScriptString) {
    EnginePage engine(socket());
    // Holds a single quote and a backslash, the two characters that would end or alter a script
    // string in single quotes.
    const std::string id = R"(20240305_it's_a\b)";
    SignalReceiver rx = launch(id);
    ASSERT_TRUE(engine.wait_for_navigation());
    // The navigation was awaited above, so the newest of the other messages is the script that
    // caused it.
    const Json& eval = engine.others().back();
    // The quote and the backslash each gain one backslash in the script. The page and the window,
    // checked next, hold the route without them, because the escaping belongs to the script text
    // alone.
    EXPECT_EQ(eval["eval"], R"(window.location.href='/analysis/20240305_it\'s_a\\b/run')");
    EXPECT_EQ(engine.route(), "/analysis/" + id + "/run");
    EXPECT_EQ(analysis_route(), "/analysis/" + id + "/run");
    // Asks with the original id, which shows that the entry is keyed by the plain text and not by
    // its escaped form.
    auto env = engine.call("wt_get_analysis_env", {{"analysisId", id}});
    EXPECT_TRUE(env.ok) << env.value;
}

TEST_F(WindowHostTest, AbortSignalsTheRunAndLeavesTheEntryAndWindow) {
    LogCapture logs;
    EnginePage engine(socket());
    EngineScript script;
    script.ending = EngineEnding::Abort;
    script.message = "tokenizer failed";
    // The player starts before the launch and runs beside it, so the abort can arrive as soon as
    // the window is navigated.
    auto played = std::async(std::launch::async, [&] { return engine.play(script); });
    SignalReceiver rx = launch("run-abort");
    EngineRun run = played.get();
    ASSERT_FALSE(run.failure) << *run.failure;
    EXPECT_EQ(rx.recv_for(5s)->value(), AnalysisSignal::abort("tokenizer failed"));
    EXPECT_TRUE(registered("run-abort"));
    EXPECT_EQ(analysis_route(), "/analysis/run-abort/run");
    auto errors = logs.errors();
    ASSERT_GE(errors.size(), 4u);
    // Third from the end of the four logged lines, hence the one after the opening rule.
    EXPECT_EQ(errors[errors.size() - 3], "wt_abort called");

    // Completion after the abort still sends its Exit; the run acted on the Abort already.
    auto completed = engine.call("wt_completion_analysis", {{"analysisId", "run-abort"}});
    EXPECT_TRUE(completed.ok) << completed.value;
    // The abort was taken off the channel above, so this second receive gets the completion's own
    // signal. The completion also removes the entry, which the abort had left.
    EXPECT_EQ(rx.recv_for(5s)->value(), AnalysisSignal::exit("CLI_FINISHED"));
    EXPECT_FALSE(registered("run-abort"));
}

TEST_F(WindowHostTest, UnknownRunsAreRefusedWithEachCommandsText) {
    // The first four texts are those of the registry passed on unchanged, while the settings
    // command wraps the registry's text in its own. No run is launched here, so the registry must
    // still be empty at the end.
    EnginePage engine(socket());
    struct Case {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"wt_ping", {{"analysisId", "gone"}}, "key gone not found in analysis info map"},
        {"wt_abort",
         {{"analysisId", "gone"}, {"message", "m"}},
         "key[gone] not found in analysis_info"},
        {"wt_exit",
         {{"analysisId", "gone"}, {"message", "m"}},
         "key[gone] not found in analysis_info"},
        {"wt_completion_analysis",
         {{"analysisId", "gone"}},
         "key[gone] not found in analysis_info"},
        {"wt_get_analysis_env",
         {{"analysisId", "gone"}},
         "failed to get analysis env. error[key gone not found in analysis info map.]"},
    };
    for (const auto& c : cases) {
        auto answer = engine.call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.value, c.error) << c.command;
    }
    EXPECT_EQ(registry.size(), 0u);
}

// A stale page, or the main window, must not ping, signal or end a run of another window.
TEST_F(WindowHostTest, AnotherWindowCannotPingOrEndTheRun) {
    SignalReceiver rx = launch("run-own");
    // Attaches under the label of the main window, so its commands come from a window that does
    // not show the run.
    EnginePage main_page(socket(), "main");
    ASSERT_TRUE(main_page.attached());
    // The run was registered at 1000 s. Moving the clock makes a wrongly accepted ping visible,
    // since it would stamp 1500 s.
    clock.set(PingTime{} + 1500s);
    const std::string refused = "window [main] does not run analysis [run-own]";
    for (const char* command : {"wt_ping", "wt_abort", "wt_exit", "wt_completion_analysis"}) {
        // The same arguments serve all four commands; the ping and the completion are called
        // without a message elsewhere.
        auto answer = main_page.call(command, {{"analysisId", "run-own"}, {"message", "stop"}});
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.value, refused) << command;
    }
    // Nothing may have reached the run, neither a signal nor a closed channel.
    EXPECT_FALSE(rx.try_recv().has_value());
    ASSERT_TRUE(registered("run-own"));
    EXPECT_EQ(registry.lock()->analysis_info.at("run-own").last_ping, PingTime{} + 1000s);
    EXPECT_EQ(analysis_route(), "/analysis/run-own/run");

    // Its own window may.
    EnginePage engine(socket());
    EXPECT_TRUE(engine.call("wt_ping", {{"analysisId", "run-own"}}).ok);
    // The same ping from the run's own window does stamp 1500 s, so the refusals above depended on
    // the window and not on the id.
    EXPECT_EQ(registry.lock()->analysis_info.at("run-own").last_ping, PingTime{} + 1500s);
}

// Level names match exactly, in case and in spaces. Other texts, the empty one included, are
// logged as errors, but "1" is answered with success and logs nothing.
TEST_F(WindowHostTest, ConsoleLogFollowsTheLevelExactly) {
    EnginePage engine(socket());
    struct Case {
        const char* level;
        std::optional<log::Level> logged;
    } cases[] = {
        {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
        {"warn", log::Level::Warn},   {"error", log::Level::Error}, {"Info", log::Level::Error},
        {"", log::Level::Error},      {" info", log::Level::Error}, {"1", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row keeps the lines of earlier rows out of the count.
        LogCapture logs;
        auto answer = engine.call("wt_console_log", {{"level", c.level}, {"message", "m"}});
        EXPECT_TRUE(answer.ok && answer.value.is_null()) << c.level;
        std::vector<log::Level> seen;
        // Goes through all five levels and collects each hit, so a message logged twice or at a
        // second level fails the comparison too.
        for (auto l : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug,
                       log::Level::Trace})
            for (const auto& line : logs.at(l))
                if (line.target == "twinscope::command::analysis" && line.message == "m")
                    seen.push_back(l);
        if (c.logged)
            EXPECT_EQ(seen, std::vector<log::Level>{*c.logged}) << c.level;
        else
            EXPECT_TRUE(seen.empty()) << c.level;
    }
}

// The run's log file is no longer mirrored once the run has its Exit, so the run can register
// it again for the import, and the completion does not take it away afterwards.
TEST_F(WindowHostTest, TheImportsLinesReachTheRunLog) {
    // The logger belongs to the whole process. This test installs the real one in place of what
    // was there and removes it again before reading the file.
    log::uninstall();
    log_util::LoggerConfig config;
    config.outputs = {log_util::LogOutput::LogDir};
    log_util::LogHost log_host;
    log_host.log_dir = dir / "logs";
    ASSERT_TRUE(log_util::setup_logger(config, log_host).ok());
    AnalysisArgs a = args("run-log");
    // Registers the run's log file for mirroring before the launch, so that lines logged during
    // the run reach it.
    log_util::set_log_proxy(a.logfile);

    EnginePage engine(socket());
    EngineScript script;
    script.console_log = {{"info", "engine line"}};
    auto played = std::async(std::launch::async, [&] { return engine.play(script); });
    auto launched = analyse_project(a, host);
    ASSERT_TRUE(launched.ok());
    auto signal = launched->recv_for(10s);
    // This line must be missing from the run's log, which holds only if the mirroring stops before
    // the signal is sent. If it stopped later, the line could still slip in, and a registration
    // made on the signal could be undone.
    TW_LOG_INFO("twinscope::project_analysis_handler", "line between signal and register");
    log_util::set_log_proxy(a.logfile);  // what the run does once it has its signal
    // The script has ended here, so the completion has done its work, and the next logged line
    // shows whether the new registration survived it.
    EngineRun run = played.get();
    ASSERT_FALSE(run.failure) << *run.failure;
    ASSERT_TRUE(signal && signal->ok());
    TW_LOG_INFO("twinscope::project_analysis_handler", "import line after completion");
    log_util::clear_log_proxy(a.logfile);
    log::uninstall();

    std::string run_log = test::read_file(a.logfile);
    EXPECT_NE(run_log.find("engine line"), std::string::npos);
    EXPECT_NE(run_log.find("analysis completed"), std::string::npos);
    EXPECT_EQ(run_log.find("line between signal and register"), std::string::npos);
    EXPECT_NE(run_log.find("import line after completion"), std::string::npos);
}

TEST_F(WindowHostTest, AnInvalidOverrideFailsTheLaunchBeforeAnythingMoves) {
    // The value starts with digits but is no number as a whole, so it must be refused and not read
    // as 12.
    test::ScopedEnv bad(kCpdNotificationMaxCntVar, "12abc");
    EnginePage engine(socket());
    auto launched = analyse_project(args("run-bad"), host);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().message(),
              "environment variable CPD_NOTIFICATION_MAX_CNT must be an unsigned 32-bit whole "
              "number, not \"12abc\"");
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(analysis_route(), kAnalysisIdleRoute);
    // The other checks look at the registry and at the window's route; this one gives a navigation
    // 200 ms to reach the page and expects none.
    EXPECT_FALSE(engine.wait_for_navigation(200ms));
}

// Ten minutes after an abort the watchdog ends the stale entry, but the shared window is
// running the next analysis by then and must stay open.
TEST_F(WindowHostTest, AStaleEndedEntryDoesNotCloseTheNextRunsWindow) {
    // Declared before the manager, so it is destroyed after it; the manager's options hold its
    // address.
    RunWatch watch{registry};
    app_manager::AppManager manager;
    app_manager::WatchdogOptions options = watchdog_options();  // start-up's window closer
    options.period = 1h;  // checks only when the test calls one
    options.registry = &watch;
    ASSERT_TRUE(manager.setup(app, pool.get_executor(), options).ok());

    // Run A aborts and its run stops listening; run B, whose run still listens, exits.
    {
        // The receiver lives only in this block. Once it is gone nobody listens for run A, which
        // is how the watchdog's later signal finds the run ended.
        SignalReceiver rx_a = launch("run-a");
        EnginePage page_a(socket());
        EXPECT_TRUE(page_a.call("wt_abort", {{"analysisId", "run-a"}, {"message", "x"}}).ok);
        EXPECT_TRUE(rx_a.recv_for(5s)->ok());
    }
    clock.set(PingTime{} + 1200s);
    // Registered at 1200 s, so run B is silent for exactly 600 s at 1800 s, the smallest silence
    // that counts. Its receiver stays alive beyond the block below, so B still gets the watchdog's
    // signal.
    SignalReceiver rx_b = launch("run-b");
    {
        EnginePage page_b(socket());
        // The exit leaves B's entry in the registry, so the watchdog still has it to deal with.
        EXPECT_TRUE(page_b.call("wt_exit", {{"analysisId", "run-b"}, {"message", "x"}}).ok);
        EXPECT_EQ(rx_b.recv_for(5s)->value(), AnalysisSignal::exit("x"));
    }
    clock.set(PingTime{} + 1300s);
    // Registered at 1300 s, this launch takes over the shared window, so A and B now point at a
    // window that shows another run.
    SignalReceiver rx_c = launch("run-c");
    EnginePage page_c(socket());
    ASSERT_EQ(page_c.route(), "/analysis/run-c/run");

    clock.set(PingTime{} + 1800s);  // A and B silent for 600 s or more, C for 500 s
    LogCapture logs;
    // One check handles both stale entries: A by way of its closed channel, B by way of the
    // window's route, as the two log lines below tell apart.
    ASSERT_TRUE(manager.check_analysis_window_alive().ok());
    EXPECT_FALSE(registered("run-a"));
    EXPECT_FALSE(registered("run-b"));
    EXPECT_TRUE(registered("run-c"));
    // B is told of its silence although the window stays, so ending a run and closing its window
    // are separate steps.
    EXPECT_EQ(rx_b.try_recv(), AnalysisSignal::no_ping());  // B still listened
    auto info = logs.messages_at(log::Level::Info);
    EXPECT_TRUE(contains(info, "analysis [run-a] has ended. window [analysis] left as it is"));
    EXPECT_TRUE(contains(info, "window [analysis] shows another page; left open"));

    // Nothing closes C's window; C's own silence does, 600 s after its last life sign.
    EXPECT_TRUE(page_c.call("wt_ping", {{"analysisId", "run-c"}}).ok);
    // A close is carried out by the event loop, so the test gives a wrongly queued one time to
    // take effect before it looks.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(app->window(kAnalysisWindowLabel));
    // The ping above came at 1800 s, so C has been silent for 2400 - 1800 = 600 s. The window
    // still shows C's route, and now it does close.
    clock.set(PingTime{} + 2400s);
    ASSERT_TRUE(manager.check_analysis_window_alive().ok());
    EXPECT_EQ(rx_c.recv_for(5s)->value(), AnalysisSignal::no_ping());
    EXPECT_TRUE(eventually([&] { return !app->window(kAnalysisWindowLabel); }));
    ASSERT_TRUE(manager.shutdown().ok());
}

// A close the watchdog requested is dropped when the window moves on before the event loop
// carries it out.
TEST_F(WindowHostTest, AQueuedCloseIsDroppedWhenTheWindowMovesOn) {
    std::promise<void> release;
    // A shared future can be copied into the posted function, and it can be waited on from there
    // through a const copy.
    auto held = release.get_future().share();
    app->post([held] { held.wait(); });  // keeps the event loop busy
    // True means that the route matched and the close was requested. The held event loop keeps it
    // from being carried out before the navigation on the next line.
    ASSERT_EQ(*app->close_at_route(kAnalysisWindowLabel, kAnalysisIdleRoute), true);
    ASSERT_TRUE(app->navigate(kAnalysisWindowLabel, "/analysis/next/run").ok());
    // Only now can the loop reach the queued close, at a time when the window has already left the
    // idle route.
    release.set_value();
    std::promise<void> drained;
    // Posted after the close, so by the time this runs the loop has dealt with the close, and the
    // check that follows cannot pass merely by being early.
    app->post([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_TRUE(app->window(kAnalysisWindowLabel));
    // The same request now gives false, as the route no longer matches. An unknown window is an
    // error and not a false, so a caller can tell the two apart.
    EXPECT_EQ(*app->close_at_route(kAnalysisWindowLabel, kAnalysisIdleRoute), false);
    EXPECT_FALSE(app->close_at_route("nowhere", kAnalysisIdleRoute).ok());
}

// The engine page reads the target's HEAD tree and writes result files that the import reads.
TEST_F(WindowHostTest, TheEnginePageReadsTheTreeAndWritesReadableResults) {
    const auto repo = dir / "proj";
    test::git_init(repo);
    test::write_file(repo / "a.c", "int a;\n");
    test::write_file(repo / "src" / "b.c", "int b;\n");
    // The page reads the tree of HEAD, so the files have to be committed and not merely written.
    test::git(repo, "add -A");
    test::git(repo, "commit -q -m first");
    const std::string head = test::git(repo, "rev-parse HEAD");

    EnginePage engine(socket());
    EngineScript script;
    script.read_tree = true;
    script.output = [](const EngineRun& run) {
        test::EngineGroup g;
        g.number = 17;
        // In milliseconds this value needs more than 32 bits, so the check after the import would
        // catch a narrowing on the way.
        g.max_last_mod_at_msec = 1700000000000;
        return test::analyzed_output(run, {g});
    };
    auto played = std::async(std::launch::async, [&] { return engine.play(script); });
    SignalReceiver rx = launch("run-tree");
    EngineRun run = played.get();
    ASSERT_FALSE(run.failure) << *run.failure;
    EXPECT_EQ(run.commit_hash, head);
    // Paths are relative to the top of the repository and use forward slashes, and the contents
    // keep their final newline.
    EXPECT_EQ(run.tree,
              (std::map<std::string, std::string>{{"a.c", "int a;\n"}, {"src/b.c", "int b;\n"}}));

    namespace pah = project_analysis_handler;
    auto list = pah::load_filelist_json(run.outdir() + "/filelist.json");
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_EQ(list->analysis_status, "analyzed");
    EXPECT_EQ(list->analysis_overview.commit_hash, head);
    ASSERT_EQ(list->group_cpd_ss_files.size(), 1u);
    // The group's number 17 appears both in the name of its file and in the key 17-L, read from
    // the file itself below.
    EXPECT_EQ(list->group_cpd_ss_files[0].filepath,
              run.outdir() + "/2024-03-05_14-07-09_042-17-L.json");
    auto group = pah::load_cpd_json(list->group_cpd_ss_files[0].filepath);
    ASSERT_TRUE(group.ok()) << group.error().message();
    EXPECT_EQ(group->key, "17-L");
    EXPECT_EQ(group->cpd_group_ex.max_last_mod_at_msec, 1700000000000);
    EXPECT_EQ(group->app_file_diffs.size(), 2u);
}

// Wired as installed: the process's registry and the application manager's handle.
TEST(InstalledRunCommands, PlayARunThroughTheProcesssRegistry) {
    // Declared first and so destroyed last, since the bridge's socket lies in this folder.
    test::TempDir dir;
    auto app = shell::HeadlessApp::create();
    asio::thread_pool pool{2};
    app_manager::WatchdogOptions options = watchdog_options();
    options.period = 1h;
    // Comes before create_analysis_window(), which takes no application and so depends on the one
    // installed here.
    ASSERT_TRUE(app_manager::setup_app_manager(app, pool.get_executor(), options).ok());
    ASSERT_TRUE(app->create_window({"main", "index.html", "Main"}).ok());
    ASSERT_TRUE(create_analysis_window().ok());
    // Set before the bridge starts, so the first page that attaches already finds its commands
    // handled.
    app->set_command_handler(lib::invoke_handler);
    ASSERT_TRUE(app->start_bridge(shell::BridgeOptions{dir / "bridge.sock"}).ok());
    std::thread loop([&] { app->run(); });

    auto engine = EnginePage::attach_when_ready(dir / "bridge.sock");
    ASSERT_TRUE(engine);
    // An unchanged script plays a run to its normal completion, which the signal below confirms.
    auto played = std::async(std::launch::async, [&] { return engine->play(EngineScript{}); });
    AnalysisArgs a;
    a.analysis_id = "installed-run";
    a.target = dir.str();
    // Called without a host, so the launch uses the registry and the application that the process
    // has installed.
    auto rx = analyse_project(a);
    ASSERT_TRUE(rx.ok());
    EngineRun run = played.get();
    EXPECT_FALSE(run.failure) << *run.failure;
    EXPECT_EQ(rx->recv_for(5s)->value(), AnalysisSignal::exit("CLI_FINISHED"));
    // The registry is shared by the whole process, so a leftover entry would be seen by later
    // tests.
    EXPECT_EQ(analysis_manager().lock()->analysis_info.count("installed-run"), 0u);

    // The order matters: the manager, which was given the pool's executor, stops first while the
    // loop and the pool still run. Then the loop is told to end and its thread is joined, the
    // bridge is stopped, and the pool is joined last.
    ASSERT_TRUE(app_manager::shutdown_app_manager().ok());
    app->exit_loop(0);
    loop.join();
    app->stop_bridge();
    pool.join();
}

}  // namespace
}  // namespace tw::analysis
