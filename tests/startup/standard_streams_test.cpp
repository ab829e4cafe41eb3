// The real program's standard streams as launchers, slow terminals and full disks leave them:
// a reader that keeps reading gets every record whatever its size, a regular file loses none,
// a standard error nobody reads holds neither the pages nor a quit, failures are reported once,
// and a start with standard descriptors closed runs as any other.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mounted_folder.h"
#include "program.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The number of log records (lines beginning with a date) in `text`.
size_t record_lines(const std::string& text) {
    return count_of("\n" + text, "\n[20");
}

Json console_log(int id, const std::string& message) {
    return Json{
        {"id", id}, {"cmd", "wt_console_log"}, {"args", {{"level", "info"}, {"message", message}}}};
}

// Whether the call sent with `id` is answered, among what was read or within `timeout`.
bool answered(Page& page, int id, std::chrono::milliseconds timeout) {
    for (const Json& m : page.seen())
        if (m.value("id", -1) == id) return true;
    return page.next([&](const Json& m) { return m.value("id", -1) == id; }, timeout).has_value();
}

// The program started with its standard descriptors as given: a descriptor to put there (taken
// over), or -1 to leave it closed. Killed at the end when it still runs. `changes` as for Program.
class Started {
  public:
    Started(const Sandbox& box, std::vector<std::string> args, std::array<int, 3> streams,
            const std::vector<std::string>& changes = {}) {
        fs::create_directories(box.runtime());
        fs::permissions(box.runtime(), fs::perms::owner_all);
        args.insert(args.begin(), TWINSCOPE_BINARY);
        std::vector<std::string> env = program_environment(box, changes);
        std::vector<char*> argv = exec_pointers(args), envp = exec_pointers(env);
        const std::string cwd = box.root().string();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Moved above the standard numbers first, so that one dup2 cannot undo another.
            std::array<int, 3> high{};
            for (int i = 0; i < 3; ++i)
                high[i] = streams[i] >= 0 ? fcntl(streams[i], F_DUPFD, 10) : -1;
            for (int i = 0; i < 3; ++i) {
                if (high[i] >= 0)
                    dup2(high[i], i);
                else
                    close(i);
            }
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        for (int fd : streams)
            if (fd >= 0) close(fd);
    }
    ~Started() {
        if (!code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        return wait_for_exit(pid_, code_, timeout);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// A pipe whose read end the test holds; `fill` leaves no room in it, as a reader that stopped
// long ago would.
class TestPipe {
  public:
    TestPipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
    ~TestPipe() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_write_end() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    void fill() {
        const int flags = fcntl(fds_[1], F_GETFL);
        fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, 'f');
        while (::write(fds_[1], block.data(), block.size()) > 0) {
        }
        fcntl(fds_[1], F_SETFL, flags);
    }

  private:
    int fds_[2] = {-1, -1};
};

// Reads a pipe (or a terminal's master) on a thread of its own: `piece` bytes at most every
// `pause`, until `hurry` makes it read all that comes at once.
class PipeReader {
  public:
    PipeReader(int fd, size_t piece, std::chrono::milliseconds pause)
        : piece_(piece), pause_(pause), thread_([this, fd] {
              std::vector<char> buf(1 << 20);
              ssize_t n;
              while ((n = ::read(fd, buf.data(), std::min(buf.size(), piece_.load()))) > 0) {
                  {
                      std::lock_guard lock(mu_);
                      text_.append(buf.data(), size_t(n));
                  }
                  std::this_thread::sleep_for(pause_.load());
              }
          }) {}
    ~PipeReader() { finish(); }
    void hurry() {
        piece_ = 1 << 20;
        pause_ = 0ms;
    }
    // All that was read once the pipe has no writer left.
    std::string finish() {
        if (thread_.joinable()) thread_.join();
        return text();
    }
    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }

  private:
    std::atomic<size_t> piece_;
    std::atomic<std::chrono::milliseconds> pause_;
    std::mutex mu_;
    std::string text_;
    std::thread thread_;
};

// A terminal in raw mode (lines arrive as written): its master to read, its other end to give
// the program.
std::pair<int, int> raw_terminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const int other = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(other, 0);
    termios mode{};
    tcgetattr(other, &mode);
    cfmakeraw(&mode);
    tcsetattr(other, TCSANOW, &mode);
    return {master, other};
}

// The program with its standard output on a pipe or a terminal read at about 1 KiB/s (205
// bytes every 200 ms, never long without taking something), and two pages: `main` floods the
// log with 200 records of 8 KiB, 1.6 MiB, past what the pipe or terminal and the bound for a
// stuck reader hold; `other` makes its own calls.
struct SlowReaderRun {
    explicit SlowReaderRun(bool terminal) {
        auto [read_fd, write_fd] = terminal ? raw_terminal() : [] {
            int fds[2] = {-1, -1};
            EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
            return std::pair<int, int>{fds[0], fds[1]};
        }();
        this->read_fd = read_fd;
        program.emplace(box, std::vector<std::string>{"--autostart"}, "run",
                        std::vector<std::string>{}, write_fd);
        close(write_fd);
        reader.emplace(read_fd, 205, 200ms);
        main.emplace(box.socket());
        other.emplace(box.socket());
    }
    ~SlowReaderRun() {
        program.reset();  // the reader ends with the program, once it has read what is left
        if (reader) reader->hurry();
        reader.reset();
        close(read_fd);
    }
    bool attach() {
        return main->attach("main").contains("attached") &&
               other->attach("analysis").contains("attached");
    }
    void flood() {
        for (int i = 0; i < kRecords; ++i) main->send(console_log(1000 + i, record(i)));
    }
    static std::string record(int i) {
        return "flood-" + std::to_string(i) + "-" + std::string(8000, 'z') + "-end\n";
    }

    static constexpr int kRecords = 200;
    Sandbox box;
    int read_fd = -1;
    std::optional<PipeReader> reader;  // before the program: ended after it
    std::optional<Program> program;
    std::optional<Page> main, other;
};

// A reader taking 64 KiB every 50 ms is 2.4 s on a 3 MiB record: the records logged meanwhile
// wait their turn and are written, no note of records left out appears, and the pages are
// answered meanwhile.
TEST(StandardStreams, AReaderThatKeepsReadingGetsEveryRecordWrittenDuringALongOne) {
    Sandbox box;
    TestPipe out;
    std::optional<Program> program;
    program.emplace(box, std::vector<std::string>{"--autostart"}, "run", std::vector<std::string>{},
                    out.write_end());
    out.close_write_end();
    std::optional<PipeReader> reader;
    reader.emplace(out.read_end(), 64 << 10, 50ms);
    {
        Page main(box.socket());
        ASSERT_TRUE(main.connected()) << program->err();
        ASSERT_TRUE(main.attach("main").contains("attached")) << program->err();
        main.send(console_log(1, "big-" + std::string(3 << 20, 'x') + "-end"));
        std::this_thread::sleep_for(300ms);  // the long record is being written
        std::vector<std::unique_ptr<Page>> pages;
        for (int i = 0; i < 10; ++i) {
            pages.push_back(std::make_unique<Page>(box.socket()));
            ASSERT_TRUE(pages.back()->attach("analysis").contains("attached"));
        }
        // The reader needs 2 s more for it; the pages are answered meanwhile.
        const auto asked = std::chrono::steady_clock::now();
        main.send(Json{{"id", 3}, {"cmd", "get_projects"}, {"args", Json::object()}});
        ASSERT_TRUE(answered(main, 3, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
        ASSERT_TRUE(answered(main, 1, 30s));
        main.send(console_log(2, "after-marker"));
        ASSERT_TRUE(eventually([&] { return contains(reader->text(), "after-marker"); }, 20s))
            << program->err();
    }
    const std::string text = reader->text();
    EXPECT_EQ(count_of(text, "page attached to window [analysis]"), 10u);
    EXPECT_EQ(count_of(text, std::string(1 << 10, 'x') + "-end\n"), 1u);
    EXPECT_FALSE(contains(text, "[standard output was full")) << text.substr(text.size() - 500);
    kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(10s), 0);
    program.reset();
    reader.reset();
}

// A reader taking about 1 KiB/s while a page floods the log: the flood is queued, so another
// page's synchronous call is answered at once, and once the reader reads faster every record of
// the flood reaches it, with none left out.
TEST(StandardStreams, ASlowSteadyReaderHoldsNoPageAndGetsEveryRecord) {
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        SlowReaderRun run(terminal);
        ASSERT_TRUE(run.attach()) << run.program->err();
        run.flood();
        std::this_thread::sleep_for(500ms);  // the flood is being logged
        const auto asked = std::chrono::steady_clock::now();
        run.other->send(
            Json{{"id", 1}, {"cmd", "wt_entry_exists"}, {"args", {{"fullpath", run.box.root()}}}});
        ASSERT_TRUE(answered(*run.other, 1, 10s)) << "the log's output held the event loop";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        ASSERT_TRUE(answered(*run.main, 1000 + SlowReaderRun::kRecords - 1, 10s));
        std::this_thread::sleep_for(3s);  // still reading slowly, past the time a stuck one has
        run.reader->hurry();
        const auto all_read = [&] {
            const std::string text = run.reader->text();
            for (int i = 0; i < SlowReaderRun::kRecords; ++i)
                if (!contains(text, SlowReaderRun::record(i))) return false;
            return true;
        };
        EXPECT_TRUE(eventually(all_read, 20s));
        EXPECT_FALSE(contains(run.reader->text(), "was full"));
        kill(run.program->pid(), SIGTERM);
        EXPECT_EQ(run.program->wait(10s), 0);
    }
}

// A quit signal while that flood waits for the slow reader ends the program within a few
// seconds: the end waits for what is queued only for a short while.
TEST(StandardStreams, AQuitSignalEndsTheProgramWhileASlowReaderIsFlooded) {
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        SlowReaderRun run(terminal);
        ASSERT_TRUE(run.attach()) << run.program->err();
        run.flood();
        std::this_thread::sleep_for(1s);
        const auto signalled = std::chrono::steady_clock::now();
        kill(run.program->pid(), SIGTERM);
        EXPECT_EQ(run.program->wait(20s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
        EXPECT_TRUE(contains(run.box.log(), "SIGTERM received: quitting"));
    }
}

// Records of 1.5 MB logged while pages attach again and again: a regular file and a pipe read at
// once both get every record the log file gets, with no note of records left out.
TEST(StandardStreams, AFileOrAFastReaderGetsEveryLargeAndSmallRecord) {
    for (bool to_file : {true, false}) {
        SCOPED_TRACE(to_file ? "regular file" : "pipe read at once");
        Sandbox box;
        TestPipe out;
        std::optional<Program> program;
        std::optional<PipeReader> reader;
        if (to_file) {
            program.emplace(box, std::vector<std::string>{"--autostart"});
        } else {
            program.emplace(box, std::vector<std::string>{"--autostart"}, "run",
                            std::vector<std::string>{}, out.write_end());
            out.close_write_end();
            reader.emplace(out.read_end(), 1 << 20, 0ms);
        }
        Page main(box.socket());
        ASSERT_TRUE(main.connected()) << program->err();
        ASSERT_TRUE(main.attach("main").contains("attached")) << program->err();
        std::atomic<bool> done{false};
        std::atomic<int> attaches{0};
        std::thread attacher([&] {
            std::vector<std::unique_ptr<Page>> pages;
            while (!done) {
                pages.push_back(std::make_unique<Page>(box.socket()));
                if (pages.back()->attach("analysis").contains("attached")) ++attaches;
                if (pages.size() > 8) pages.erase(pages.begin());
            }
        });
        constexpr int kLarge = 30;
        for (int i = 1; i <= kLarge; ++i)
            main.send(console_log(i, "large-" + std::string(1'500'000, 'x') + "-end"));
        const bool all_answered = answered(main, kLarge, 60s);
        done = true;
        attacher.join();
        ASSERT_TRUE(all_answered);
        main.send(Json{{"tray", "quit"}});
        EXPECT_EQ(program->wait(20s), 0);
        const std::string text = to_file ? program->out() : reader->finish();
        const std::string log = box.log();
        EXPECT_EQ(count_of(text, std::string(1 << 10, 'x') + "-end\n"), size_t(kLarge));
        EXPECT_EQ(count_of(text, "page attached to window [analysis]"),
                  count_of(log, "page attached to window [analysis]"));
        EXPECT_GE(count_of(text, "page attached to window [analysis]"), size_t(attaches.load()));
        EXPECT_EQ(record_lines(text), record_lines(log));
        EXPECT_FALSE(contains(text, "[standard output was full"));
    }
}

// Sets O_NONBLOCK on the open file behind `fd`, as a parent may leave a stream it hands down
// (Node.js-style launchers do): every descriptor sharing that open file, the program's too, then
// answers EAGAIN instead of waiting for room.
void make_non_blocking(int fd) {
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// A standard output whose open file is non-blocking, read by a reader that keeps reading (64 KiB
// every 2 ms, so its pipe, socket or terminal is often full for a moment): that moment is waited
// out, every record arrives whole and alone on its line, as many records as the log file holds,
// and no failure of the output is told.
TEST(StandardStreams, ANonBlockingOutputGetsEveryRecordWhole) {
    enum class Kind { Pipe, Socket, Terminal };
    for (Kind kind : {Kind::Pipe, Kind::Socket, Kind::Terminal}) {
        SCOPED_TRACE(kind == Kind::Pipe ? "pipe" : kind == Kind::Socket ? "socket" : "terminal");
        Sandbox box;
        int fds[2] = {-1, -1};
        if (kind == Kind::Pipe) {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        } else if (kind == Kind::Socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            std::tie(fds[0], fds[1]) = raw_terminal();
        }
        make_non_blocking(fds[1]);
        const fs::path err_file = box.root() / "err";
        std::optional<PipeReader> reader;  // before the program: ended after it
        Started program(
            box, {"--autostart"},
            {-1, fds[1], open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)});
        reader.emplace(fds[0], 64 << 10, 2ms);
        auto record = [](int i) {
            return "large-" + std::to_string(i) + "-" + std::string(300'000, 'x') + "-end";
        };
        constexpr int kLarge = 30;
        {
            Page main(box.socket());
            ASSERT_TRUE(main.connected()) << read_file(err_file);
            ASSERT_TRUE(main.attach("main").contains("attached")) << read_file(err_file);
            for (int i = 1; i <= kLarge; ++i) main.send(console_log(i, record(i)));
            ASSERT_TRUE(answered(main, kLarge, 60s));
            // All read before the end, which waits 2 s at most for the rest.
            EXPECT_TRUE(
                eventually([&] { return contains(reader->text(), record(kLarge) + "\n"); }, 60s));
            main.send(Json{{"tray", "quit"}});
            EXPECT_EQ(program.wait(20s), 0);
        }
        const std::string text = reader->finish();
        close(fds[0]);
        const std::string log = box.log();
        for (int i = 1; i <= kLarge; ++i)
            EXPECT_EQ(count_of(text, "] " + record(i) + "\n"), 1u) << "record " << i;
        EXPECT_EQ(record_lines(text), record_lines(log));
        EXPECT_FALSE(contains(text, "[standard output was full"));
        EXPECT_FALSE(contains(read_file(err_file), "failed to write log to standard output"))
            << read_file(err_file);
    }
}

// A non-blocking standard error that is full when a start fails, read a moment later: the
// failure's lines wait for room and reach the reader, whole.
TEST(StandardStreams, ANonBlockingStandardErrorFullForAMomentGetsAFailedStartsLines) {
    Sandbox box;
    write_file(box.root() / "file", "a regular file\n");
    TestPipe err;
    err.fill();
    make_non_blocking(err.write_end());
    Started program(
        box, {"--autostart"}, {-1, open("/dev/null", O_WRONLY | O_CLOEXEC), dup(err.write_end())},
        {"TW_APP_CACHE_DIR", "XDG_CACHE_HOME=" + (box.root() / "file" / "cache").string()});
    err.close_write_end();
    std::this_thread::sleep_for(500ms);  // its lines meet a full pipe
    PipeReader reader(err.read_end(), 1 << 20, 0ms);
    EXPECT_EQ(program.wait(10s), 1);
    std::string text = reader.finish();
    text.erase(0, text.find_first_not_of('f'));
    EXPECT_TRUE(contains(text, "error while running the application: ")) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
}

// The log folder on a full disk: every record fails to reach the log file. With a standard error
// nobody reads (a full pipe) the program still answers its pages and ends on SIGTERM; with one
// that is read, each kind of failure is told once and then counted.
class FullLogDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        disk_.emplace(fs::path(), box_.log_file().parent_path());
        if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a small disk: " << disk_->why();
        // Twinscope.log is made empty (a new file needs no block); its writes find no room.
        std::ofstream filler(box_.log_file().parent_path() / "filler", std::ios::binary);
        const std::string block(64 << 10, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }

    Sandbox box_;
    std::optional<MountedFolder> disk_;
};

TEST_F(FullLogDisk, AStandardErrorNobodyReadsHoldsNeitherThePagesNorAQuit) {
    TestPipe err;
    err.fill();
    Started program(box_, {"--autostart"},
                    {-1, open("/dev/null", O_WRONLY | O_CLOEXEC), dup(err.write_end())});
    Page main(box_.socket());
    ASSERT_TRUE(main.connected());
    ASSERT_TRUE(main.attach("main", 10s).contains("attached"));
    for (int i = 1; i <= 50; ++i) main.send(console_log(i, "record-" + std::to_string(i)));
    ASSERT_TRUE(main.next([](const Json& m) { return m.value("id", -1) == 50; }, 10s));
    main.send(Json{{"id", 51}, {"cmd", "get_projects"}, {"args", Json::object()}});
    EXPECT_EQ(
        main.next([](const Json& m) { return m.value("id", -1) == 51; }, 10s).value_or(Json()),
        (Json{{"id", 51}, {"ok", Json::array()}}));
    Page other(box_.socket());
    EXPECT_TRUE(other.attach("analysis", 10s).contains("attached"));
    kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(10s), 0);
}

TEST_F(FullLogDisk, EachKindOfFailureIsToldOnceAndThenCounted) {
    // Standard output on a device that is always full fails as well.
    const fs::path err_file = box_.root() / "err";
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int out = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    Started program(box_, {"--autostart"}, {-1, out, err});
    Page main(box_.socket());
    ASSERT_TRUE(main.connected());
    ASSERT_TRUE(main.attach("main", 10s).contains("attached"));
    for (int i = 1; i <= 20; ++i) main.send(console_log(i, "record-" + std::to_string(i)));
    ASSERT_TRUE(main.next([](const Json& m) { return m.value("id", -1) == 20; }, 10s));
    main.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(10s), 0);
    const std::string text = read_file(err_file);
    for (const std::string kind : {"failed to write log to the application log file. ",
                                   "failed to write log to standard output. "}) {
        EXPECT_EQ(count_of(text, kind), 2u) << text;
        EXPECT_TRUE(contains(text, kind + "No space left on device")) << text;
        EXPECT_TRUE(contains(text, " more times after the first")) << text;
    }
}

// A start that fails in window mode tells so on standard error (a dialog's "Error: …" and
// "error while running the application: …"); with a full pipe there that nobody reads, it still
// ends at once with exit code 1.
TEST(StandardStreams, AFailedStartEndsThoughNobodyReadsItsStandardError) {
    Sandbox box;
    write_file(box.root() / "file", "a regular file\n");
    TestPipe err;
    err.fill();
    Started program(
        box, {"--autostart"}, {-1, open("/dev/null", O_WRONLY | O_CLOEXEC), dup(err.write_end())},
        {"TW_APP_CACHE_DIR", "XDG_CACHE_HOME=" + (box.root() / "file" / "cache").string()});
    EXPECT_EQ(program.wait(5s), 1);
}

// A second command-line start ends with exit code 1 and "Twinscope is already running…" on
// standard error; with a full pipe there that nobody reads, it still ends at once.
TEST(StandardStreams, ASecondStartEndsThoughNobodyReadsItsStandardError) {
    Sandbox box;
    Program first(box, {"--autostart"});
    Page main(box.socket());
    ASSERT_TRUE(main.connected()) << first.err();
    TestPipe err;
    err.fill();
    Started second(box, missing_target_cli_args(box),
                   {-1, open("/dev/null", O_WRONLY | O_CLOEXEC), dup(err.write_end())});
    EXPECT_EQ(second.wait(5s), 1);
}

// Started by a launcher that closed standard descriptors, the program takes none of them for
// its own files: it stays up, listens and serves a page, and ends on SIGTERM.
TEST(StandardStreams, AStartWithStandardDescriptorsClosedRunsAsAnyOther) {
    struct Case {
        const char* name;
        bool in, out, err;  // whether each stays open
    };
    for (const Case& c :
         {Case{"1>&- 2>&-", true, false, false}, Case{"<&- 1>&-", false, false, true},
          Case{"<&- 1>&- 2>&-", false, false, false}}) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        auto open_or_closed = [](bool open_it, int flags) {
            return open_it ? open("/dev/null", flags | O_CLOEXEC) : -1;
        };
        Started program(box, {"--autostart"},
                        {open_or_closed(c.in, O_RDONLY), open_or_closed(c.out, O_WRONLY),
                         open_or_closed(c.err, O_WRONLY)});
        Page main(box.socket());
        ASSERT_TRUE(main.connected());
        ASSERT_TRUE(main.attach("main", 10s).contains("attached"));
        main.send(console_log(1, "a record to standard output"));
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(program.wait(0ms)) << "the program ended by itself";
        main.send(Json{{"id", 2}, {"cmd", "get_projects"}, {"args", Json::object()}});
        EXPECT_EQ(
            main.next([](const Json& m) { return m.value("id", -1) == 2; }, 10s).value_or(Json()),
            (Json{{"id", 2}, {"ok", Json::array()}}));
        kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait(10s), 0);
        EXPECT_TRUE(contains(box.log(), "SIGTERM received: quitting"));
    }
}

}  // namespace
}  // namespace tw::test
