// How the real program ends: every ending it controls (the tray's and the menu's Quit, SIGINT,
// SIGTERM and SIGHUP, the end of a command-line run) removes the bridge socket; the signals quit
// with a log line, also when nobody reads the program's standard output, and a command-line run
// they end does not report success, whichever step it has come to.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/sqlite.h"
#include "engine_page.h"
#include "program.h"
#include "registration_args.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> cli_args(const fs::path& target, const fs::path& out) {
    return {"cli-analysis",
            "--target-path",
            target.string(),
            "--copy-to-local-git",
            "0",
            "--language",
            "cf",
            "--cli-output-dir-path",
            out.string()};
}

constexpr const char* kWindowGoneFailure =
    "Could not execute analysis caller : window [analysis] not found";
constexpr const char* kLoopEndedFailure =
    "Analysis result was error : the analysis window was closed";

// Whether anything, a socket included, is at `path`.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

TEST(Endings, WindowModeEndingsRemoveTheSocketAndSignalsSaySo) {
    struct Case {
        const char* name;
        std::function<void(Page&, pid_t)> end;
        const char* logged;  // a line of standard output, or empty
    };
    const Case cases[] = {
        {"tray quit",
         [](Page& page, pid_t) {
             page.send(Json{{"tray", "quit"}});
         },
         ""},
        {"menu quit",
         [](Page& page, pid_t) {
             page.send(Json{{"menu", "quit"}});
         },
         ""},
        {"SIGINT", [](Page&, pid_t pid) { kill(pid, SIGINT); }, "SIGINT received: quitting"},
        {"SIGTERM", [](Page&, pid_t pid) { kill(pid, SIGTERM); }, "SIGTERM received: quitting"},
        // The terminal that started the program closed.
        {"SIGHUP", [](Page&, pid_t pid) { kill(pid, SIGHUP); }, "SIGHUP received: quitting"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        Program program(box, {"--autostart"});
        Page page(box.socket());
        ASSERT_EQ(page.attach("main").value("attached", ""), "main") << c.name << program.err();
        ASSERT_TRUE(present(box.socket()));
        c.end(page, program.pid());
        EXPECT_EQ(program.wait(), 0) << c.name << "\n" << program.out() << program.err();
        EXPECT_FALSE(present(box.socket())) << c.name;
        const std::string out = program.out();
        if (*c.logged) {
            EXPECT_TRUE(contains(out, c.logged)) << c.name << "\n" << out;
            // As the menu's Quit: the last window's end shuts the application manager down.
            EXPECT_TRUE(contains(out, "WindowEvent::Destroyed handled")) << c.name << "\n" << out;
        }
    }
}

// Started under `nohup`, whose ignored SIGHUP the program inherits, it outlives its terminal.
TEST(Endings, AHangUpIgnoredAtStartStaysIgnored) {
    Sandbox box;
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &before);
    std::optional<Program> program;
    program.emplace(box, std::vector<std::string>{"--autostart"});
    sigaction(SIGHUP, &before, nullptr);
    Page page(box.socket());
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << program->err();
    kill(program->pid(), SIGHUP);
    EXPECT_FALSE(program->wait(2s)) << program->out();
    EXPECT_FALSE(contains(program->out(), "SIGHUP received")) << program->out();
    kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(), 0);
}

TEST(Endings, CommandLineEndingsRemoveTheSocketAndASignalFailsTheRun) {
    {  // the run's own end: a target that does not exist
        Sandbox box;
        Program program(box, cli_args(box.root() / "missing", box.root() / "out"));
        EXPECT_EQ(program.wait(), 1);
        EXPECT_TRUE(contains(program.out(), "Failed to read directory")) << program.out();
        EXPECT_FALSE(present(box.socket()));
    }
    {  // the run's own end: a run that succeeds
        Sandbox box;
        git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
        Program program(box, cli_args(box.root() / "repo", box.root() / "out"));
        auto engine = EnginePage::attach_when_ready(box.socket());
        ASSERT_TRUE(engine) << program.out() << program.err();
        EngineScript script;
        script.output = [](const EngineRun& run) {
            return status_output(run, "commitHashNotChanged");
        };
        EngineRun run = engine->play(script);
        ASSERT_FALSE(run.failure) << *run.failure;
        EXPECT_EQ(program.wait(40s), 0) << program.out();
        EXPECT_FALSE(present(box.socket()));
    }
    for (int signo :
         {SIGINT, SIGTERM, SIGHUP}) {  // a run waiting for its engine, ended by a signal
        Sandbox box;
        git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
        Program program(box, cli_args(box.root() / "repo", box.root() / "out"));
        ASSERT_TRUE(eventually([&] { return contains(program.out(), "no page is attached"); }, 20s))
            << program.out() << program.err();
        ASSERT_TRUE(present(box.socket()));
        kill(program.pid(), signo);
        auto code = program.wait();
        ASSERT_TRUE(code) << signo;
        EXPECT_EQ(*code, 1) << signo << "\n" << program.out() << program.err();
        EXPECT_FALSE(present(box.socket())) << signo;
        const std::string name = sigabbrev_np(signo);
        EXPECT_TRUE(contains(program.out(), "SIG" + name + " received: quitting")) << program.out();
        EXPECT_TRUE(contains(program.out(), kLoopEndedFailure)) << program.out();
    }
}

// The first column (named `v`) of every row `sql` selects in `box`'s database, as text.
std::vector<std::string> column(const Sandbox& box, const std::string& sql) {
    db::ConnectOptions o;
    o.path = box.db_file().string();
    o.flags = SQLITE_OPEN_READONLY;
    std::vector<std::string> rows;
    auto connection = db::Connection::open(o);
    if (!connection) return {"(no database)"};
    auto read = (*connection)->query(sql, {}, [&](const db::Row& row) -> Status {
        rows.push_back(row.text("v").value_or("?"));
        return {};
    });
    if (!read) return {read.error().message()};
    return rows;
}

// "status error_code" of every history row in `box`'s database.
std::vector<std::string> history_rows(const Sandbox& box) {
    return column(box,
                  "SELECT status || ' ' || coalesce(error_code, '-') AS v "
                  "FROM project_analysis_histories");
}

// The `in` folders of runs left under the projects' cache folders.
std::vector<fs::path> in_folders_left(const Sandbox& box) {
    std::vector<fs::path> left;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(box.cache() / "projects", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().filename() == "in") left.push_back(it->path());
    return left;
}

// A quit signal at any instant of a command-line run (the socket just there, the run copying
// its folder, the run about to wait for its engine) ends the run at once: the run that comes
// to wait after the event loop has ended fails as one already waiting does.
TEST(Endings, ACommandLineRunQuitAtAnyInstantFailsAtOnceAndCleansUp) {
    struct Instant {
        const char* name;
        const char* copy;    // --copy-to-local-git
        const char* logged;  // the signal goes out once standard output shows this
    };
    const Instant instants[] = {
        {"the socket appears", "0", ""},
        {"while copying", "1", "# Create Analyzing History"},
        {"before the wait", "0", "# Build Analysis Args"},
    };
    for (const Instant& at : instants) {
        for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
            const std::string name = std::string("SIG") + sigabbrev_np(signo);
            SCOPED_TRACE(std::string(at.name) + ", " + name);
            Sandbox box;
            git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
            auto args = cli_args(box.root() / "repo", box.root() / "out");
            args[4] = at.copy;
            Program program(box, args);
            ASSERT_TRUE(eventually(
                [&] { return present(box.socket()) && contains(program.out(), at.logged); }, 20s))
                << program.out() << program.err();
            kill(program.pid(), signo);
            const auto signalled = std::chrono::steady_clock::now();
            auto code = program.wait(25s);
            ASSERT_TRUE(code) << program.out();
            EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
            EXPECT_EQ(*code, 1) << program.out() << program.err();
            EXPECT_FALSE(present(box.socket()));
            const std::string log = box.log();
            EXPECT_TRUE(contains(log, name + " received")) << log;
            // A signal before the event loop runs ends the program before the run has a row.
            for (const std::string& row : history_rows(box)) {
                EXPECT_EQ(row, "error F-901") << log;
                // A quit that closes the window while the run moves it there fails the run
                // through the missing window instead: the same row, at once.
                EXPECT_TRUE(contains(log, kLoopEndedFailure) || contains(log, kWindowGoneFailure))
                    << log;
            }
            EXPECT_EQ(in_folders_left(box), std::vector<fs::path>{}) << log;
        }
    }
}

// `folders` folders of `files` small C files each under `dir`: a tree whose snapshot copy takes
// seconds.
// (Plain system calls: a stream for each file took a large part of the tests' time.)
void many_files(const fs::path& dir, int folders, int files) {
    const std::string text(64, 'x');
    for (int f = 0; f < folders; ++f) {
        const std::string folder = (dir / fmt::format("d{}", f)).string();
        fs::create_directories(folder);
        for (int i = 0; i < files; ++i) {
            const std::string path = fmt::format("{}/f{}.c", folder, i);
            const std::string content = fmt::format("int a{};\n{}\n", i, text);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << path;
            EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
            ::close(fd);
        }
    }
}

// A quit, or the window `analysis` closed, while the run copies a large project into its
// snapshot stops the copy between two files: the run fails as one stopped in its wait does, long
// before the copy would have ended.
TEST(Endings, ACommandLineRunEndedWhileItCopiesALargeProjectStopsTheCopy) {
    struct Ending {
        const char* name;
        std::function<void(Page&, pid_t)> end;
    };
    const Ending endings[] = {
        {"SIGTERM", [](Page&, pid_t pid) { kill(pid, SIGTERM); }},
        {"window closed",
         [](Page& page, pid_t) {
             page.send(Json{{"menu", "close_window"}});
         }},
    };
    // 100,000 files: their copy and its commit take about 25 s here, near the 30 s grace for a
    // woken run.
    test::TempDir source;
    git_repo_with(source / "repo", {{"a.c", "int a;\n"}});
    many_files(source / "repo", 200, 500);
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        Sandbox box;
        auto args = cli_args(source / "repo", box.root() / "out");
        args[4] = "1";
        Program program(box, args);
        Page page(box.socket());
        ASSERT_EQ(page.attach("analysis").value("attached", ""), "analysis") << program.err();
        ASSERT_TRUE(eventually(
            [&] { return contains(program.out(), "# delete and copy all files and git add"); },
            30s))
            << program.out() << program.err();
        std::this_thread::sleep_for(500ms);  // well into the copy
        ending.end(page, program.pid());
        const auto ended = std::chrono::steady_clock::now();
        auto code = program.wait(60s);
        const auto took = std::chrono::steady_clock::now() - ended;
        ASSERT_TRUE(code) << program.out();
        EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms after the ending";
        EXPECT_EQ(*code, 1) << program.out() << program.err();
        EXPECT_EQ(history_rows(box), std::vector<std::string>{"error F-901"}) << box.log();
        const std::string log = box.log();
        EXPECT_TRUE(contains(log, "the copy was stopped")) << log;
        EXPECT_TRUE(contains(log, kLoopEndedFailure)) << log;
        EXPECT_EQ(in_folders_left(box), std::vector<fs::path>{}) << log;
    }
}

// A closing terminal or a service manager sends two signals together (SIGTERM, then SIGHUP):
// they are one quit, and the run still fails and cleans up as after one signal.
TEST(Endings, SignalsThatComeTogetherAreOneQuit) {
    for (int pair : {0, 1}) {
        const int first = pair ? SIGINT : SIGTERM;
        SCOPED_TRACE(pair);
        Sandbox box;
        git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
        Program program(box, cli_args(box.root() / "repo", box.root() / "out"));
        ASSERT_TRUE(eventually(
            [&] {
                return present(box.socket()) && contains(program.out(), "# Build Analysis Args");
            },
            20s))
            << program.out() << program.err();
        kill(program.pid(), first);
        kill(program.pid(), SIGHUP);
        auto code = program.wait(25s);
        ASSERT_TRUE(code) << program.out();
        EXPECT_EQ(*code, 1);
        const std::string log = box.log();
        EXPECT_TRUE(contains(log, " received: already quitting")) << log;  // in either order
        EXPECT_EQ(history_rows(box), std::vector<std::string>{"error F-901"}) << log;
        EXPECT_EQ(in_folders_left(box), std::vector<fs::path>{}) << log;
    }
}

// The event loop of a command-line run also ends when a page closes the window `analysis`: a
// run still copying its folder then stops the copy and fails at once.
TEST(Endings, ACommandLineRunWhoseWindowClosesBeforeItWaitsFailsAtOnce) {
    Sandbox box;
    git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
    auto args = cli_args(box.root() / "repo", box.root() / "out");
    args[4] = "1";  // copied: the run pauses while it copies
    Program program(box, args);
    Page page(box.socket());
    ASSERT_EQ(page.attach("analysis").value("attached", ""), "analysis") << program.err();
    ASSERT_TRUE(
        eventually([&] { return contains(program.out(), "# Create Analyzing History"); }, 20s))
        << program.out();
    page.send(Json{{"menu", "close_window"}});
    const auto closed = std::chrono::steady_clock::now();
    auto code = program.wait(25s);
    ASSERT_TRUE(code) << program.out();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(history_rows(box), std::vector<std::string>{"error F-901"});
    EXPECT_TRUE(contains(box.log(), kLoopEndedFailure)) << box.log();
    EXPECT_EQ(in_folders_left(box), std::vector<fs::path>{});
}

// The program with its standard output on a pipe that the test reads only when it says so, and
// two pages: `main` floods the log, `analysis` asks for the projects.
class UnreadOutput {
  public:
    UnreadOutput() {
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        program_.emplace(box_, std::vector<std::string>{"--autostart"}, "run",
                         std::vector<std::string>{}, fds_[1]);
        close(fds_[1]);
        main_.emplace(box_.socket());
        other_.emplace(box_.socket());
    }
    ~UnreadOutput() {
        program_.reset();
        if (reader_.joinable()) reader_.join();
        close(fds_[0]);
    }
    bool attach() {
        return main_->attach("main").contains("attached") &&
               other_->attach("analysis").contains("attached");
    }
    // A call and its answer, or null when none came.
    static Json call(Page& page, int id, const std::string& command, const Json& args) {
        page.send(Json{{"id", id}, {"cmd", command}, {"args", args}});
        auto m = page.next([&](const Json& j) { return j.value("id", -1) == id; }, 10s);
        return m ? *m : Json();
    }
    // 1.6 MiB of warn records, more than the pipe and the program's queue for a stuck reader hold;
    // sent in batches, each answered before the next goes out. Whether every batch was answered.
    bool flood() {
        for (int batch = 0; batch < 10; ++batch) {
            for (int i = 0; i < kBatch; ++i)
                main_->send(Json{{"id", ++id_},
                                 {"cmd", "wt_console_log"},
                                 {"args", {{"level", "warn"}, {"message", flood_message(id_)}}}});
            if (!main_->next([&](const Json& j) { return j.value("id", -1) == id_; }, 10s))
                return false;
        }
        return true;
    }
    // Starts reading the pipe to its end on a thread of its own.
    void read_output() {
        reader_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
                std::lock_guard lock(mu_);
                out_.append(buf, size_t(n));
            }
        });
    }
    std::string output() {
        std::lock_guard lock(mu_);
        return out_;
    }
    // All the program wrote, once it has ended.
    std::string output_to_end() {
        if (!reader_.joinable()) read_output();
        reader_.join();
        return output();
    }
    // Every flood record that reached the output is there whole.
    static void expect_whole_records(const std::string& out) {
        size_t count = 0;
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = out.substr(at, nl - at);
            if (!contains(line, "xxxxxxxx")) continue;
            ++count;
            EXPECT_EQ(line.rfind("[", 0), 0u) << line.substr(0, 100);
            EXPECT_TRUE(contains(line, "flood-")) << line.substr(0, 100);
            EXPECT_TRUE(line.ends_with(std::string(kFiller, 'x') + "-end")) << line.substr(0, 100);
        }
        EXPECT_GT(count, 0u);
    }

    static constexpr int kBatch = 10;
    static constexpr size_t kFiller = 16 << 10;
    Sandbox box_;
    std::optional<Program> program_;
    std::optional<Page> main_, other_;
    int id_ = 0;

  private:
    static std::string flood_message(int id) {
        return "flood-" + std::to_string(id) + "-" + std::string(kFiller, 'x') + "-end";
    }
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mu_;
    std::string out_;
};

// Records past what a standard output nobody reads holds are left out: the program goes on
// serving its pages, and a quit signal ends it at once.
TEST(Endings, AQuitSignalEndsAProgramWhoseStandardOutputNobodyReads) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
        UnreadOutput run;
        ASSERT_TRUE(run.attach()) << run.program_->err();
        ASSERT_TRUE(run.flood()) << "the log's output stopped the event loop";
        std::this_thread::sleep_for(2500ms);  // the reader is stuck now
        ASSERT_TRUE(run.flood()) << "the log's output stopped the event loop";
        EXPECT_EQ(UnreadOutput::call(*run.other_, 1, "get_projects", Json::object()),
                  (Json{{"id", 1}, {"ok", Json::array()}}));
        kill(run.program_->pid(), signo);
        EXPECT_EQ(run.program_->wait(5s), 0) << run.program_->err();
        EXPECT_FALSE(present(run.box_.socket()));
        UnreadOutput::expect_whole_records(run.output_to_end());
    }
}

// Once it is read again, standard output says how many records it left out, and goes on with
// the next whole record.
TEST(Endings, AStandardOutputReadAgainSaysHowManyRecordsItLeftOut) {
    UnreadOutput run;
    ASSERT_TRUE(run.attach()) << run.program_->err();
    ASSERT_TRUE(run.flood()) << "the log's output stopped the event loop";
    // Queued while the reader may still be reading; once it has taken nothing for 2 s, the
    // records past 1 MiB are left out.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(run.flood()) << "the log's output stopped the event loop";
    run.read_output();
    // The records queued while nobody read come first; the next record finds room again.
    bool seen = eventually(
        [&] {
            Json args = {{"level", "info"}, {"message", "after-marker"}};
            UnreadOutput::call(*run.main_, ++run.id_, "wt_console_log", args);
            return contains(run.output(), "after-marker");
        },
        20s);
    ASSERT_TRUE(seen) << run.program_->err();
    const std::string out = run.output();
    const size_t note = out.find("[standard output was full: ");
    ASSERT_NE(note, std::string::npos);
    EXPECT_LT(note, out.find("after-marker"));
    EXPECT_TRUE(contains(out.substr(note), " records left out]\n")) << out.substr(note, 100);
    UnreadOutput::expect_whole_records(out);
}

// ---- what a quit or a crash leaves for the next run

// The program in window mode with a page on its main window.
struct WindowRun {
    WindowRun(const Sandbox& box, const std::string& name)
        : box(box), program(box, {"--autostart"}, name), main(box.socket()) {
        EXPECT_EQ(main.attach("main").value("attached", ""), "main") << program.err();
    }
    // Sends a call; its id.
    int send(const std::string& command, const Json& args) {
        main.send(Json{{"id", ++id}, {"cmd", command}, {"args", args}});
        return id;
    }
    Json answer(int call, std::chrono::milliseconds timeout = 30s) {
        auto m = main.next([&](const Json& j) { return j.value("id", -1) == call; }, timeout);
        if (!m) return Json();
        m->erase("id");
        return *m;
    }
    // Registers `folder` (copied into a snapshot when `copied`); the project's id.
    int64_t register_project(const fs::path& folder, bool copied) {
        Json answer = this->answer(send(
            "register_project",
            local_registration(folder.string(), copied ? "NotGit" : "Git", Json::array(), "cf")));
        EXPECT_TRUE(answer.contains("ok")) << answer;
        return answer.value("ok", int64_t{-1});
    }
    // One run of `project` with an engine page that writes what `output` makes; the answer of
    // start_project_analysis, or what stopped the engine.
    Json analyse(int64_t project,
                 std::function<std::vector<EngineFile>(const EngineRun&)> output = nullptr) {
        auto engine = EnginePage::attach_when_ready(box.socket());
        if (!engine) return "no engine page";
        EngineScript script;
        script.output = output ? std::move(output) : [](const EngineRun& run) {
            return status_output(run, "repoNotModified");
        };
        script.wait_for_route = 120s;
        auto played = std::async(std::launch::async, [&] { return engine->play(script); });
        const int call = send("start_project_analysis", {{"projectId", project}});
        EngineRun run = played.get();
        if (run.failure) return "engine: " + *run.failure;
        return answer(call, 120s);
    }
    // Ends the program with `signo`; how long it took, or nothing when it did not end in 60 s.
    std::optional<std::chrono::milliseconds> end(int signo) {
        const auto sent = std::chrono::steady_clock::now();
        kill(program.pid(), signo);
        if (!program.wait(60s)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
    }

    const Sandbox& box;
    Program program;
    Page main;
    int id = 0;
};

const Json kRunDone = {{"ok", nullptr}};

// A lock that a run cut off by a kill or a power cut left in the snapshot repository (libgit2
// holds one for each write: the index, the branch and its log, HEAD, the configuration) does not
// stop the next run, which clears it.
TEST(Endings, ALockLeftInTheSnapshotRepositoryDoesNotStopTheNextRun) {
    if (snapshot_disk_too_small(fs::temp_directory_path()))
        GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
    for (std::string lock : {"index.lock", "HEAD.lock", "branch", "config.lock"}) {
        SCOPED_TRACE(lock);
        Sandbox box;
        const fs::path folder = box.root() / "plain";
        write_file(folder / "a.c", "int a;\n");
        int64_t project = 0;
        fs::path git_dir;
        {
            WindowRun first(box, "run");
            project = first.register_project(folder, true);
            ASSERT_EQ(first.analyse(project), kRunDone) << first.program.out();
            git_dir =
                fs::path(first.answer(first.send("get_project", {{"id", project}}))["ok"].value(
                    "directory_path", "")) /
                ".git";
            ASSERT_EQ(first.end(SIGKILL).has_value(), true);
        }
        if (lock == "branch") {  // the branch HEAD names
            std::string head = read_file(git_dir / "HEAD");
            lock = head.substr(5, head.find('\n') - 5) + ".lock";
        }
        write_file(git_dir / lock, "");
        write_file(folder / "a.c", "int a;\nint b;\n");  // the run commits
        WindowRun again(box, "again");
        EXPECT_EQ(again.analyse(project), kRunDone) << again.program.out();
        EXPECT_FALSE(fs::exists(git_dir / lock));
        EXPECT_EQ(column(box, "SELECT status AS v FROM project_analysis_histories ORDER BY id"),
                  (std::vector<std::string>{"repoNotModified", "repoNotModified"}));
    }
}

// A quit signal or a kill -9 while a run copies a large project into its snapshot, stages it
// (the index is written) or commits it: a quit ends the run at once with its row failed, and
// whatever the ending, the next start analyses the project. 20,000 files: their staging takes
// long enough to be met, and each case stays within the test's time.
class RunLeftovers : public ::testing::Test {
  protected:
    void check_instant(const char* logged) {
        if (snapshot_disk_too_small(fs::temp_directory_path()))
            GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
        // The program only reads the project's folder: one tree serves every ending.
        test::TempDir source;
        const fs::path folder = source / "large";
        many_files(folder, 40, 500);
        for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
            const std::string name = std::string("SIG") + sigabbrev_np(signo);
            SCOPED_TRACE(name);
            Sandbox box;
            int64_t project = 0;
            {
                WindowRun first(box, "run");
                project = first.register_project(folder, true);
                first.send("start_project_analysis", {{"projectId", project}});
                ASSERT_TRUE(eventually([&] { return contains(first.program.out(), logged); }, 120s))
                    << first.program.out();
                auto took = first.end(signo);
                ASSERT_TRUE(took) << first.program.out();
                if (signo != SIGKILL) {
                    // Bounded by the wait for a run that cannot stop at once (5 s), with room.
                    EXPECT_LT(took->count(), 8000) << first.program.out();
                    EXPECT_EQ(first.program.wait(), 0);
                    EXPECT_EQ(history_rows(box), std::vector<std::string>{"error F-901"})
                        << first.program.out();
                }
            }
            WindowRun again(box, "again");
            EXPECT_EQ(again.analyse(project), kRunDone) << again.program.out();
        }
    }
};

TEST_F(RunLeftovers, WhileCopying) {
    check_instant("# delete and copy all files and git add");
}
TEST_F(RunLeftovers, WhileTheIndexIsWritten) {
    check_instant("index.write. ");
}
TEST_F(RunLeftovers, WhileCommitting) {
    check_instant("repo.commit. ");
}

// The files of an "analyzed" result of `groups` clone groups, written straight into the run's
// out folder (as the engine writes them, without one bridge call per file).
// The group files differ only in their number: one text made once, its number replaced, is
// written with plain system calls (a JSON document built for each group took most of the test).
std::vector<EngineFile> large_result(const EngineRun& run, int groups) {
    constexpr const char* kMark = "918273645";  // a number no other field of the file holds
    const std::string text =
        group_file_json(EngineGroup{.number = std::stoi(kMark)}, kEngineStartedAtMsec);
    std::vector<std::string> pieces;  // the text between the places of the number
    for (size_t from = 0;;) {
        const size_t at = text.find(kMark, from);
        pieces.push_back(text.substr(from, at - from));
        if (at == std::string::npos) break;
        from = at + std::strlen(kMark);
    }
    fs::create_directories(run.outdir());
    std::vector<std::string> paths;
    paths.reserve(groups);
    std::string content;
    for (int n = 1; n <= groups; ++n) {
        const std::string number = std::to_string(n);
        content = pieces[0];
        for (size_t i = 1; i < pieces.size(); ++i) content += number + pieces[i];
        if (n == 1) {
            EXPECT_EQ(content, group_file_json(EngineGroup{.number = 1}, kEngineStartedAtMsec));
        }
        std::string path = join_outdir(run.outdir(), group_file_name(kEngineStartedLocal, n));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        if (fd < 0) break;
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size())) << path;
        ::close(fd);
        paths.push_back(std::move(path));
    }
    write_file(join_outdir(run.outdir(), "filelist.json"),
               filelist_json("analyzed", paths, run.commit_hash, kEngineStartedAtMsec,
                             kEngineStartedAtMsec));
    return {};
}

constexpr int kLargeResult = 200000;
constexpr const char* kImportBegun = "[Import] Import *-L.json files...count : 200000";

// A quit while a command-line run imports a large result ends it within a few seconds, as at
// its other steps: exit code 1, the row failed, the import rolled back (the clones of the run
// before stay), the socket gone.
TEST(Endings, ACommandLineRunQuitDuringALargeImportEndsAtOnceAndRollsBack) {
    Sandbox box;
    git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
    const auto args = cli_args(box.root() / "repo", box.root() / "out");
    {  // a run that imports one group
        Program program(box, args, "first");
        auto engine = EnginePage::attach_when_ready(box.socket());
        ASSERT_TRUE(engine) << program.out();
        EngineScript script;
        script.output = [](const EngineRun& run) {
            return analyzed_output(run, {EngineGroup{.number = 7}});
        };
        ASSERT_FALSE(engine->play(script).failure);
        ASSERT_EQ(program.wait(40s), 0) << program.out();
    }
    Program program(box, args, "second");
    auto engine = EnginePage::attach_when_ready(box.socket());
    ASSERT_TRUE(engine) << program.out();
    EngineScript script;
    script.output = [](const EngineRun& run) { return large_result(run, kLargeResult); };
    ASSERT_FALSE(engine->play(script).failure);
    ASSERT_TRUE(eventually([&] { return contains(program.out(), kImportBegun); }, 120s))
        << program.out();
    std::this_thread::sleep_for(1s);  // well into the import
    kill(program.pid(), SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    auto code = program.wait(60s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(code);
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after the signal";
    EXPECT_EQ(*code, 1) << program.out();
    EXPECT_FALSE(present(box.socket()));
    EXPECT_EQ(history_rows(box), (std::vector<std::string>{"analyzed -", "error F-901"}));
    EXPECT_EQ(column(box, "SELECT tw_id AS v FROM duplicate_code_latest"),
              std::vector<std::string>{"7-L"});
    EXPECT_TRUE(contains(box.log(), kLoopEndedFailure)) << box.log();
}

// In window mode the same quit ends the program as promptly, and the next start finds the store
// as it was before the run, the run's row failed.
TEST(Endings, AWindowModeQuitDuringALargeImportEndsPromptly) {
    Sandbox box;
    git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
    int64_t project = 0;
    {
        WindowRun run(box, "run");
        project = run.register_project(box.root() / "repo", false);
        ASSERT_EQ(run.analyse(project,
                              [](const EngineRun& r) {
                                  return analyzed_output(r, {EngineGroup{.number = 7}});
                              }),
                  kRunDone);
        auto engine = EnginePage::attach_when_ready(box.socket());
        ASSERT_TRUE(engine);
        EngineScript script;
        script.output = [](const EngineRun& r) { return large_result(r, kLargeResult); };
        script.wait_for_route = 60s;
        auto played = std::async(std::launch::async, [&] { return engine->play(script); });
        run.send("start_project_analysis", {{"projectId", project}});
        ASSERT_FALSE(played.get().failure);
        ASSERT_TRUE(eventually([&] { return contains(run.program.out(), kImportBegun); }, 120s))
            << run.program.out();
        std::this_thread::sleep_for(1s);
        auto took = run.end(SIGTERM);
        ASSERT_TRUE(took);
        EXPECT_LT(took->count(), 5000);
        EXPECT_EQ(run.program.wait(), 0);
    }
    WindowRun again(box, "again");
    EXPECT_EQ(column(box, "SELECT integrity_check AS v FROM pragma_integrity_check()"),
              std::vector<std::string>{"ok"});
    EXPECT_EQ(history_rows(box), (std::vector<std::string>{"analyzed -", "error F-901"}));
    EXPECT_EQ(column(box, "SELECT tw_id AS v FROM duplicate_code_latest"),
              std::vector<std::string>{"7-L"});
}

}  // namespace
}  // namespace tw::test
