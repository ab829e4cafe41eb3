// The running program against pages that read slowly, pause in the middle of a line, attach
// again to the window they hold or flood it with events, and against children that would keep
// the bridge's sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "running.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The answer to a page is far larger than the socket holds; the page takes 1 KiB a second,
// more slowly than the socket shows room, and keeps its place past the 30 s a page that takes
// nothing is given.
TEST_F(Running, APageThatReadsAKibASecondKeepsItsPlace) {
    start();
    write_file(box_.root() / "big.txt", std::string(1 << 20, 'a'));
    PageClient slow(box_.socket());
    slow.send(Json{{"attach", "analysis"}});
    ASSERT_TRUE(slow.read_line());
    slow.send(Json{{"id", 1},
                   {"cmd", "wt_read_file_as_text"},
                   {"args",
                    {{"fullpath", (box_.root() / "big.txt").string()},
                     {"charEncoding", "utf-8"},
                     {"returnEmptyIfError", false}}}});
    size_t taken = 0;
    for (auto until = std::chrono::steady_clock::now() + 45s;
         std::chrono::steady_clock::now() < until;) {
        taken += slow.take(1024);
        ASSERT_FALSE(slow.at_eof()) << "dropped after " << taken << " bytes";
        std::this_thread::sleep_for(1s);
    }
    EXPECT_GE(taken, size_t{30} << 10);
    EXPECT_FALSE(contains(box_.log(), "dropped the page")) << box_.log();
}

// The limit on a pause in the middle of a line is for connections that have not attached (they
// hold one of the few places to wait); an attached page may pause.
TEST_F(Running, OnlyAnUnattachedConnectionIsClosedForPausingMidLine) {
    start();
    PageClient unattached(box_.socket());
    unattached.send_raw(R"({"attach":)");
    PageClient attached(box_.socket());
    attached.send(Json{{"attach", "analysis"}});
    ASSERT_TRUE(attached.read_line());
    attached.send_raw(R"({"id":7,"cmd":"get_projects")");
    for (int i = 0; i < 65; ++i) {  // takes its output (log records), sends nothing
        std::this_thread::sleep_for(100ms);
        attached.discard();
    }
    attached.send_line("}");
    std::optional<std::string> line;
    while ((line = attached.read_line(10s)) && !contains(*line, R"("id":7)")) {
    }
    ASSERT_TRUE(line) << "the attached page was dropped";
    EXPECT_EQ(Json::parse(*line), (Json{{"id", 7}, {"ok", Json::array()}}));

    EXPECT_FALSE(unattached.read_line(5s));
    EXPECT_TRUE(unattached.at_eof());
    EXPECT_TRUE(contains(box_.log(), "closed a connection that had not attached")) << box_.log();
    EXPECT_FALSE(contains(box_.log(), "dropped the page")) << box_.log();
}

TEST_F(Running, APageThatAttachesAgainToTheWindowItHoldsStaysAttached) {
    start();
    EXPECT_EQ(page_->attach("main"), (Json{{"attached", "main"}, {"route", "index.html"}}));
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
    for (const Json& m : page_->seen()) EXPECT_FALSE(m.contains("error")) << m;
    EXPECT_FALSE(contains(box_.log(), "dropped the page")) << box_.log();
}

// One page floods its window with focus events, taking its output; another page's commands
// are answered behind few of them, not behind all that the flood has sent.
TEST_F(Running, AFocusFloodDoesNotHoldAnotherPagesAnswers) {
    start();
    Page other(box_.socket());
    ASSERT_EQ(other.attach("analysis").value("attached", ""), "analysis");
    PageClient flood(box_.socket());
    flood.send(Json{{"attach", "main"}});  // takes the window from page_
    ASSERT_TRUE(flood.read_line());
    std::string lines;
    for (int i = 0; i < 10'000; ++i) lines += "{\"windowEvent\":\"focused\"}\n";
    std::atomic<bool> stop{false};
    std::thread flooding([&] {
        while (!stop) {
            flood.flood(lines, 50ms);
            flood.discard();
        }
    });
    ASSERT_TRUE(other.log_record("focused"));
    for (int i = 0; i < 5; ++i) {
        int id = 100 + i;
        other.send(Json{{"id", id}, {"cmd", "get_projects"}});
        int focused = 0;
        auto answer = other.next(
            [&](const Json& m) {
                if (m.value("event", "") == "log://log" &&
                    m["payload"].value("message", "").ends_with("focused"))
                    ++focused;
                return m.value("id", -1) == id;
            },
            60s);
        ASSERT_TRUE(answer) << "call " << i;
        EXPECT_EQ((*answer)["ok"], Json::array());
        // Behind a few hundred at most, against the tens of thousands the flood sends meanwhile
        // (since attaches and window lines are decided on the loop, up to about 90 were seen).
        EXPECT_LT(focused, 200) << "call " << i;
    }
    stop = true;
    flooding.join();
}

// The resident size of a process in KiB, from /proc.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;) {
        if (key == "VmRSS:") {
            long value = -1;
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

// A failed attach leaves the page attached where it was.
TEST_F(Running, AFailedAttachLeavesThePageWhereItWas) {
    start();
    EXPECT_EQ(page_->attach("mian", 0ms), (Json{{"error", "window [mian] not found"}}));
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
    std::this_thread::sleep_for(5500ms);  // past the time a connection without a window is given
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
}

// A page replaced by a later attach to its window has no say in it any more: what it sends
// afterwards is not carried out, what waits for it (a large answer it does not read) is dropped
// but its error line, and its connection ends within a few seconds although it reads slowly.
TEST_F(Running, AReplacedPageIsLetGoAtOnce) {
    start();
    // Below the bound of unsent output: the page's further lines are read.
    write_file(box_.root() / "big.txt", std::string(6 << 20, 'a'));
    PageClient replaced(box_.socket());
    replaced.send(Json{{"attach", "main"}});
    ASSERT_TRUE(replaced.read_line());
    replaced.send(Json{{"id", 1},
                       {"cmd", "wt_read_file_as_text"},
                       {"args",
                        {{"fullpath", (box_.root() / "big.txt").string()},
                         {"charEncoding", "utf-8"},
                         {"returnEmptyIfError", false}}}});
    std::this_thread::sleep_for(500ms);  // the answer waits for it
    Page later(box_.socket());
    ASSERT_EQ(later.attach("main").value("attached", ""), "main");
    const fs::path written = box_.root() / "written.txt", made = box_.root() / "made";
    replaced.send(Json{{"id", 2},
                       {"cmd", "wt_write_file"},
                       {"args", {{"fullpath", written.string()}, {"content", "x"}}}});
    replaced.send(
        Json{{"id", 3}, {"cmd", "wt_create_dir"}, {"args", {{"dirFullpath", made.string()}}}});
    replaced.send(Json{{"menu", "tutorial"}});

    // It takes 64 KiB every 200 ms: its answer alone would take 20 s.
    size_t received = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (!replaced.at_eof() && std::chrono::steady_clock::now() - t0 < 20s) {
        std::this_thread::sleep_for(200ms);
        received += replaced.take(64 << 10, 0ms);
    }
    EXPECT_TRUE(replaced.at_eof());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    EXPECT_LT(received, size_t{2} << 20);
    EXPECT_FALSE(fs::exists(written));
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(later.event("navigate", 1s)) << "the replaced page's menu reached the window";
}

// Pages replaced while a large answer waits for them hold none of it for long.
TEST_F(Running, ReplacedPagesHoldNothing) {
    start();
    write_file(box_.root() / "big.txt", std::string(16 << 20, 'a'));
    const long before = resident_kib(program_->pid());
    std::vector<std::unique_ptr<PageClient>> pages;
    for (int i = 0; i < 20; ++i) {
        auto page = std::make_unique<PageClient>(box_.socket());
        page->send(Json{{"attach", "main"}});
        ASSERT_TRUE(page->read_line());
        page->send(Json{{"id", 1},
                        {"cmd", "wt_read_file_as_text"},
                        {"args",
                         {{"fullpath", (box_.root() / "big.txt").string()},
                          {"charEncoding", "utf-8"},
                          {"returnEmptyIfError", false}}}});
        std::this_thread::sleep_for(300ms);  // read and answered
        pages.push_back(std::move(page));
    }
    if (kResidentSizeIsHeld) std::this_thread::sleep_for(5s);  // for the size checked below
    const long grown_mib = (resident_kib(program_->pid()) - before) >> 10;
    RecordProperty("grown_mib", int(grown_mib));
    // The last page's answer and what making one left; all of them are 320 MiB.
    if (kResidentSizeIsHeld) {
        EXPECT_LT(grown_mib, 128) << "MiB";
    }
}

// Keeps every core busy while it lives, as other work on the machine would.
class BusyMachine {
  public:
    BusyMachine() {
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
            threads_.emplace_back([this] {
                while (!stop_) {  // each turn reads the flag: the loop stays
                }
            });
    }
    ~BusyMachine() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A line a page sends just before another page attaches to its window is carried out before
// the attach or not at all: nothing it does reaches the new page, neither at once (a menu's
// navigation, a command's log record) nor later (the Focused a focus raises on the loop), with
// the machine busy. Each round, the page attached last sends its line and a new one attaches at
// once; two calls of the new page then pass everything the line may have left on the loop.
TEST_F(Running, NoLineOfAReplacedPageActsOnceTheNextPageIsAttached) {
    start();
    struct Kind {
        const char* name;
        std::function<std::vector<Json>(int round)> lines;
        std::function<bool(const Json& message, int round)> acted;
    };
    auto event_named = [](const char* name) {
        return [name](const Json& m, int) { return m.value("event", "") == name; };
    };
    const Kind kinds[] = {
        {"focused",
         [](int) {
             return std::vector<Json>{{{"windowEvent", "focused"}}};
         },
         event_named("usageSituation")},
        {"menu_tutorial",
         [](int) {
             return std::vector<Json>{{{"menu", "tutorial"}}};
         },
         event_named("navigate")},
        // The tray focuses `main` only when it has lost the focus.
        {"tray_left",
         [](int) {
             return std::vector<Json>{{{"windowEvent", "blurred"}}, {{"tray", "left"}}};
         },
         event_named("usageSituation")},
        {"command",
         [](int round) {
             return std::vector<Json>{
                 {{"id", 1},
                  {"cmd", "wt_console_log"},
                  {"args", {{"level", "warn"}, {"message", fmt::format("line-of-{}.", round)}}}}};
         },
         [](const Json& m, int round) {
             return m.value("event", "") == "log://log" &&
                    contains(m["payload"].value("message", ""), fmt::format("line-of-{}.", round));
         }},
    };
    const int rounds_per_kind = 200;
    std::map<std::string, int> acted;
    std::unique_ptr<Page> earlier = std::move(page_);
    {
        BusyMachine busy;
        for (int round = 0; round < rounds_per_kind * int(std::size(kinds)); ++round) {
            const Kind& kind = kinds[round % std::size(kinds)];
            for (const Json& line : kind.lines(round)) earlier->send(line);
            auto later = std::make_unique<Page>(box_.socket());
            ASSERT_EQ(later->attach("main").value("attached", ""), "main") << round;
            for (int id : {1, 2}) {
                later->send(Json{{"id", id}, {"cmd", "wt_get_username"}});
                ASSERT_TRUE(later->next([&](const Json& m) { return m.value("id", 0) == id; }))
                    << round;
            }
            for (const Json& m : later->seen())
                if (kind.acted(m, round)) ++acted[kind.name];
            earlier = std::move(later);
        }
    }
    for (const Kind& kind : kinds) {
        RecordProperty(std::string("acted_") + kind.name, acted[kind.name]);
        EXPECT_EQ(acted[kind.name], 0) << kind.name << ", of " << rounds_per_kind << " rounds";
    }
}

// Whether the program listens on the bridge socket by the time its path appears: with each
// listen() of the program slowed down, a page that connects the moment the path is there is
// still served.
TEST(BridgeSocket, APageThatConnectsTheMomentThePathAppearsIsServed) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    Sandbox box;
    fs::create_directories(box.runtime());
    fs::permissions(box.runtime(), fs::perms::owner_all);
    std::vector<std::string> args = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=listen",
                                     "-e",
                                     "inject=listen:delay_enter=500000",
                                     TWINSCOPE_BINARY,
                                     "--autostart"};
    std::vector<std::string> env = box.environment();
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string out = (box.root() / "run.out").string();
    pid_t tracer = fork();
    if (tracer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        if (chdir(box.root().c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (!fs::exists(fs::symlink_status(box.socket())) &&
           std::chrono::steady_clock::now() - t0 < 30s)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    PageClient page(box.socket());
    const bool connected = page.connected();
    std::optional<std::string> answer;
    if (connected) {
        page.send(Json{{"attach", "main"}});
        answer = page.read_line(10s);
    }
    // The program is the tracer's child; the tracer ends with it.
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                           "/children");
    for (pid_t child; children >> child;) ::kill(child, SIGKILL);
    ::kill(tracer, SIGKILL);
    waitpid(tracer, nullptr, 0);
    ASSERT_TRUE(connected) << read_file(out);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"attached":"main")")) << *answer;
}

// Whether the descriptor `fd` of process `pid` is closed when the process starts another.
bool closed_on_exec(pid_t pid, const std::string& fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    for (std::string key; info >> key;) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return std::stoul(octal, nullptr, 8) & O_CLOEXEC;
        }
    }
    return false;
}

// Children (the editor launcher, git, the engine) must not keep the bridge's sockets: a page
// would stay connected to a program that has ended, or another copy could not listen.
TEST_F(Running, TheBridgesSocketsAreClosedInChildren) {
    start();
    const std::string pid = std::to_string(program_->pid());
    // The sockets bound to the bridge's address: the listening one and each page's. The socket
    // was bound under a name of its own beside the path, which it took once it listened.
    std::set<std::string> bridge;
    std::ifstream unix_sockets("/proc/" + pid + "/net/unix");
    const std::string beside = fmt::format(" {}/.tw", box_.socket().parent_path().string());
    for (std::string line; std::getline(unix_sockets, line);) {
        if (line.find(beside) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 7; ++i) fields >> field;  // the inode is the seventh
        bridge.insert("socket:[" + field + "]");
    }
    int seen = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec);
        if (ec || !bridge.count(target.string())) continue;
        ++seen;
        EXPECT_TRUE(closed_on_exec(program_->pid(), entry.path().filename()))
            << "descriptor " << entry.path().filename() << " " << target;
    }
    EXPECT_GE(seen, 2);  // the listening socket and the page's
}

}  // namespace
}  // namespace tw::test
