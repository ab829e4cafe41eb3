// The real program in a sandbox: both modes of start-up, the window, menu and tray events a page
// sends over the bridge, a second start, the database reset and the refused command line.
#include <gtest/gtest.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/sqlite.h"
#include "program.h"
#include "readme_client.h"

namespace tw::test {
namespace {

int64_t schema_version(const std::filesystem::path& file) {
    db::ConnectOptions o;
    o.path = file.string();
    o.flags = SQLITE_OPEN_READONLY;
    auto conn = db::Connection::open(o);
    if (!conn) return -1;
    int64_t v = -1;
    auto q = (*conn)->query("SELECT MAX(version) AS v FROM migration_history", {},
                            [&](const db::Row& r) -> Status {
                                TW_ASSIGN_OR_RETURN(v, r.i64("v"));
                                return {};
                            });
    return q ? v : -1;
}

TEST(Program, DesktopStartServesTheMainWindowUntilTheTrayQuits) {
    Sandbox box;
    Program program(box, {});
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << program.err();
    EXPECT_EQ(page.attach("main"), Json({{"attached", "main"}, {"route", "index.html"}}));

    EXPECT_EQ(schema_version(box.db_file()), 13);
    std::string log = box.log();
    for (const char* line : {"[INFO][twinscope]", "setup_app started", "main window created shown",
                             "page bridge listening on "})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    EXPECT_TRUE(contains(program.out(), "utc-offset is ")) << program.out();

    // Commands reach the dispatcher, and those of the database find the pool.
    page.send(Json{{"id", 7}, {"cmd", "wt_entry_exists"}, {"args", {{"fullpath", box.root()}}}});
    auto exists = page.next([](const Json& m) { return m.value("id", 0) == 7; });
    ASSERT_TRUE(exists);
    EXPECT_EQ((*exists)["ok"], true) << *exists;
    page.send(Json{{"id", 8}, {"cmd", "get_projects"}});
    auto projects = page.next([](const Json& m) { return m.value("id", 0) == 8; });
    ASSERT_TRUE(projects);
    EXPECT_EQ((*projects)["ok"], Json::array()) << *projects;
    page.send(Json{{"id", 9}, {"cmd", "update_marked"}});
    auto marked = page.next([](const Json& m) { return m.value("id", 0) == 9; });
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, Json({{"id", 9}, {"ok", nullptr}}));

    // Focus: a log record, then usageSituation, both reach the page.
    page.send(Json{{"windowEvent", "focused"}});
    auto record = page.log_record("[INFO][twinscope]");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["payload"]["level"], 3);
    EXPECT_TRUE(contains((*record)["payload"]["message"], "focused"));
    auto usage = page.event("usageSituation");
    ASSERT_TRUE(usage);
    EXPECT_EQ((*usage)["payload"], Json({{"pageName", "l"}}));

    // A menu item chosen in the analysis window is sent to main, not to analysis.
    Page analysis(box.socket());
    ASSERT_EQ(analysis.attach("analysis")["attached"], "analysis");
    analysis.send(Json{{"menu", "import"}});
    analysis.send(Json{{"menu", "Japanese"}});
    auto import = page.event("import");
    ASSERT_TRUE(import);
    EXPECT_EQ((*import)["payload"], "import");
    auto language = page.event("language");
    ASSERT_TRUE(language);
    EXPECT_EQ((*language)["payload"], "ja");
    analysis.next([](const Json&) { return false; }, 200ms);
    for (const Json& m : analysis.seen()) EXPECT_NE(m.value("event", ""), "import") << m;

    // Closing main only hides it: the window stays and keeps its page.
    page.send(Json{{"windowEvent", "closeRequested"}});
    page.send(Json{{"windowEvent", "focused"}});
    ASSERT_TRUE(page.event("usageSituation"));
    for (const Json& m : page.seen()) EXPECT_FALSE(m.contains("closed")) << m;
    EXPECT_TRUE(program.running());

    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(), 0);
}

// The tray's left click and a second start give `main` the focus: the same focus event, its log
// record and usageSituation follow as when the page reports the focus itself.
TEST(Program, FocusGivenByTheProgramSendsUsageSituation) {
    Sandbox box;
    Program program(box, {});
    Page page(box.socket());
    ASSERT_EQ(page.attach("main")["attached"], "main") << program.err();

    page.send(Json{{"tray", "left"}});
    ASSERT_TRUE(page.log_record("] focused")) << box.log();
    auto usage = page.event("usageSituation");
    ASSERT_TRUE(usage);
    EXPECT_EQ((*usage)["payload"], Json({{"pageName", "l"}}));

    // Already focused: a second click focuses nothing anew.
    page.send(Json{{"tray", "left"}});
    EXPECT_FALSE(page.event("usageSituation", 300ms));

    // Hidden by a close, then brought back by a second start.
    page.send(Json{{"windowEvent", "closeRequested"}});
    Program second(box, {}, "second");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(page.event("usageSituation"));
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(), 0);
}

// Start at login and the updater's check are the shell's own commands.
TEST(Program, PagesSwitchStartAtLoginAndAskForUpdates) {
    Sandbox box;
    Program program(box, {});
    Page page(box.socket());
    ASSERT_EQ(page.attach("main")["attached"], "main") << program.err();
    int id = 0;
    auto call = [&](const std::string& command) {
        page.send(Json{{"id", ++id}, {"cmd", command}});
        auto answer = page.next([&](const Json& m) { return m.value("id", 0) == id; });
        return answer.value_or(Json()).value("ok", Json("no answer"));
    };
    const auto entry = box.root() / "config" / "autostart" / "com.twinscope.app.desktop";

    EXPECT_EQ(call("shell_is_autostart_enabled"), false);
    EXPECT_EQ(call("shell_enable_autostart"), nullptr);
    EXPECT_EQ(call("shell_is_autostart_enabled"), true);
    std::string text = read_file(entry);
    EXPECT_TRUE(contains(text, std::string("Exec=\"") + TWINSCOPE_BINARY + "\" --autostart"))
        << text;
    EXPECT_EQ(call("shell_disable_autostart"), nullptr);
    EXPECT_EQ(call("shell_is_autostart_enabled"), false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(call("shell_check_update"), nullptr);

    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(), 0);
}

TEST(Program, AutostartStartsWithTheMainWindowHidden) {
    Sandbox box;
    Program program(box, {"--autostart"});
    Page page(box.socket());
    ASSERT_EQ(page.attach("main")["attached"], "main") << program.err();
    EXPECT_TRUE(contains(box.log(), "main window created hidden (--autostart)")) << box.log();
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(), 0);
}

// A first start on a new machine: an empty home folder and nothing set but PATH, HOME and LANG.
// The program makes its folders, serves pages on the default socket and creates its database.
TEST(Program, AFirstStartOnAFreshMachineMakesItsFoldersAndServesPages) {
    Sandbox box(Setting::FreshMachine);
    Program program(box, {"--autostart"});
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << program.out() << program.err();
    EXPECT_EQ(page.attach("main"), Json({{"attached", "main"}, {"route", "index.html"}}));
    page.send(Json{{"id", 1}, {"cmd", "get_projects"}});
    auto projects = page.next([](const Json& m) { return m.value("id", 0) == 1; });
    ASSERT_TRUE(projects);
    EXPECT_EQ((*projects)["ok"], Json::array()) << *projects;

    EXPECT_EQ(schema_version(box.db_file()), 13);
    const std::filesystem::path home = box.home();
    for (const auto& folder : {box.cache(), home / ".local/share/com.twinscope.app/logs"})
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    // Made by what writes there, when it does.
    EXPECT_FALSE(std::filesystem::exists(home / ".config/com.twinscope.app"));
    EXPECT_TRUE(contains(box.log(), "main window created hidden (--autostart)")) << box.log();
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(), 0);
}

// The python3 client of the README, as written there, against a first start: it finds the
// default socket, attaches to `main` and prints the command's answer.
TEST(Program, TheReadmeClientAttachesToMainAndCallsACommand) {
    Sandbox box(Setting::FreshMachine);
    ReadmeClient client(box.root());
    ASSERT_TRUE(client.found());
    Program program(box, {"--autostart"});
    ASSERT_TRUE(Page(box.socket()).connected()) << program.out() << program.err();
    const std::vector<std::string> env = {"HOME=" + box.home().string()};
    ClientRun projects = client.run(env, "get_projects");
    EXPECT_EQ(projects.exit_code, 0) << projects.err;
    EXPECT_EQ(projects.out,
              "{\"attached\":\"main\",\"route\":\"index.html\"}\n"
              "{\"id\":1,\"ok\":[]}\n");
    ClientRun exists = client.run(env, "wt_entry_exists '{\"fullpath\":\"/tmp\"}'");
    EXPECT_EQ(exists.out,
              "{\"attached\":\"main\",\"route\":\"index.html\"}\n"
              "{\"id\":1,\"ok\":true}\n")
        << exists.err;
    Page page(box.socket());
    ASSERT_EQ(page.attach("main")["attached"], "main");
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(), 0);
}

// The cache folder is the one folder a start needs: when it cannot be made the start ends,
// naming it.
TEST(Program, AnApplicationFolderThatCannotBeMadeEndsTheStart) {
    Sandbox box;
    write_file(box.root() / "a-file", "");
    const std::filesystem::path base = box.root() / "a-file" / "below";
    Program program(box, {"--autostart"}, "run",
                    {"XDG_CACHE_HOME=" + base.string(), "TW_APP_CACHE_DIR"});
    EXPECT_EQ(program.wait(), 1);
    const std::string err = program.err();
    EXPECT_TRUE(
        contains(err, "Application startup failed. failed to create the application folder \"" +
                          (base / "com.twinscope.app").string() +
                          "\": Not a directory (os "
                          "error 20)"))
        << err;
    EXPECT_FALSE(std::filesystem::exists(box.db_file()));
}

// The configuration and data folders are made by their users when they need them: a start
// without them serves pages, and without a log folder it runs without logging.
TEST(Program, ConfigurationAndDataFoldersThatCannotBeMadeLeaveTheStartGoing) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        Sandbox box;
        write_file(box.root() / "a-file", "");
        const std::string base = (box.root() / "a-file" / "below").string();
        Program program(box, {"--autostart"}, "run", {std::string(name) + "=" + base});
        Page page(box.socket());
        ASSERT_TRUE(page.connected()) << name << "\n" << program.err();
        EXPECT_EQ(page.attach("main")["attached"], "main") << name;
        EXPECT_EQ(schema_version(box.db_file()), 13) << name;
        page.send(Json{{"tray", "quit"}});
        EXPECT_EQ(program.wait(), 0) << name << "\n" << program.err();
        // Logging is set up exactly when its folder could be made.
        EXPECT_EQ(contains(program.out(), "setup_app started"),
                  std::string(name) != "XDG_DATA_HOME")
            << name << "\n"
            << program.out();
    }
}

// A page that attaches the moment the socket takes connections finds the windows start-up makes,
// in both modes: `main` in window mode, `analysis` in command-line mode.
TEST(Program, APageAttachingAsSoonAsTheSocketListensIsAttached) {
    struct Mode {
        bool cli;
        const char* window;
    };
    for (const Mode mode : {Mode{false, "main"}, Mode{true, "analysis"}}) {
        for (int start = 0; start < 8; ++start) {
            Sandbox box;
            std::vector<std::string> args = {"--autostart"};
            if (mode.cli) {
                // A repository to analyse: the run waits for its engine.
                git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
                args = missing_target_cli_args(box);
                args[2] = (box.root() / "repo").string();
            }
            Program program(box, args);
            std::unique_ptr<PageClient> client;
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!client && std::chrono::steady_clock::now() < deadline) {
                auto attempt = std::make_unique<PageClient>(box.socket());
                if (attempt->connected())
                    client = std::move(attempt);
                else
                    std::this_thread::sleep_for(100us);
            }
            ASSERT_TRUE(client) << program.err();
            client->send(Json{{"attach", mode.window}});
            auto answer = client->read(10s);
            ASSERT_TRUE(answer) << mode.window << " start " << start;
            EXPECT_EQ(answer->value("attached", ""), mode.window) << *answer << " start " << start;
        }
    }
}

TEST(Program, ASecondStartIsHandedToTheRunningCopy) {
    Sandbox box;
    Program first(box, {}, "first");
    Page page(box.socket());
    ASSERT_EQ(page.attach("main")["attached"], "main") << first.err();

    Program second(box, {"--autostart"}, "second");
    EXPECT_EQ(second.wait(), 0);
    auto handed = page.log_record("Twinscope, [");
    ASSERT_TRUE(handed);
    EXPECT_TRUE(contains((*handed)["payload"]["message"], "\"--autostart\"]"));
    EXPECT_TRUE(contains((*handed)["payload"]["message"], box.root().string()));

    // A command-line start that did nothing must not report success.
    Program cli(box, missing_target_cli_args(box), "cli");
    EXPECT_EQ(cli.wait(), 1);
    EXPECT_TRUE(contains(cli.err(), "already running")) << cli.err();

    // The standard Quit closes every window; the last one's end shuts down in order.
    page.send(Json{{"menu", "quit"}});
    EXPECT_EQ(first.wait(), 0);
    EXPECT_TRUE(contains(box.log(), "WindowEvent::Destroyed handled")) << box.log();
}

TEST(Program, CommandLineModeResetsAGarbageDatabase) {
    Sandbox box;
    write_file(box.db_file(), std::string(4096, '\x5a'));
    Program program(box, missing_target_cli_args(box));
    EXPECT_EQ(program.wait(), 1);  // the target folder does not exist
    EXPECT_EQ(schema_version(box.db_file()), 13);
    std::string out = program.out();
    for (const char* line :
         {"title:Message message:Initialize the DB. please wait a moment",
          "title:Message message:DB was successfully initialized", "Failed to read directory"})
        EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
    EXPECT_FALSE(contains(out, "main window created"));
    EXPECT_EQ(program.err().find("Error:"), std::string::npos) << program.err();
}

TEST(Program, WindowModeWithoutATerminalLeavesAGarbageDatabaseAlone) {
    Sandbox box;
    const std::string garbage(4096, '\x5a');
    write_file(box.db_file(), garbage);
    Program program(box, {});
    auto code = program.wait();
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    EXPECT_EQ(read_file(box.db_file()), garbage);
    std::string err = program.err();
    EXPECT_TRUE(contains(err, "Message: Quit application")) << err;
    EXPECT_TRUE(contains(err, "Error: Application startup failed. failed to setup db")) << err;
    std::string log = box.log();
    EXPECT_TRUE(contains(log, "ERROR IN MAIN WINDOW begin =======================")) << log;
    EXPECT_TRUE(contains(log, "ERROR IN MAIN WINDOW end =========================")) << log;
}

TEST(Program, ARefusedCommandLinePrintsTheUsageAndEndsWithOne) {
    auto with = [](const Sandbox& box, std::vector<std::string> extra) {
        auto v = missing_target_cli_args(box);
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    const std::vector<std::vector<std::string>> refused = {
        {"--no-such-option"},
        {"cli-analysis", "--target-path", "x"},
        {"--language", "cobol"},
        {"--language", "java"},  // a second --language, not more values for the first
    };
    for (const auto& given : refused) {
        Sandbox box;
        auto args = given[0] == "--language" ? with(box, given) : given;
        Program program(box, args);
        EXPECT_EQ(program.wait(), 1) << args[0];
        std::string out = program.out();
        EXPECT_TRUE(
            contains(out, "\n\n--------------------\nusage: Twinscope cli-analysis --target-path"))
            << out;
        EXPECT_EQ(program.err().find("Error:"), std::string::npos);  // no dialog
        EXPECT_FALSE(std::filesystem::exists(box.db_file()));        // refused before the database
    }
}

// The cache directory's own .env file may move the cache directory: what start-up logs, and where
// the database lands, is the moved one.
TEST(Program, TheLoggedCacheDirectoryFollowsItsOwnEnvFile) {
    Sandbox box;
    const std::filesystem::path moved = box.root() / "moved-cache";
    write_file(box.cache() / ".env", "TW_APP_CACHE_DIR=" + moved.string() + "\n");
    Program program(box, {"--no-such-option"});  // ends right after the directories are logged
    EXPECT_EQ(program.wait(), 1);
    std::string out = program.out();
    EXPECT_TRUE(contains(out, "AppCacheDir:Some(\"" + moved.string() + "\")")) << out;
    EXPECT_TRUE(std::filesystem::is_directory(moved));
}

// A standard output nobody reads any more (a closed pipe, a terminal gone) fails each write; the
// program goes on and ends as it would have.
TEST(Program, AClosedStandardOutputDoesNotKillTheProgram) {
    Sandbox box;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    std::vector<std::string> env = box.environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = TWINSCOPE_BINARY, refused = "--no-such-option";
    char* argv[] = {binary.data(), refused.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace tw::test
