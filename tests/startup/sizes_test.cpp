// The running program against large or slow things from outside: log records of many
// megabytes, an editor launcher that prints without end, a server that never answers, and
// project texts holding NUL that would be cut on their way to the engine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"
#include "registration_args.h"
#include "running.h"
#include "util/env.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The largest log line a page receives.
constexpr size_t kMaxLogLine = 64u << 10;

Json silent_registration(uint16_t port);
uint16_t port_of(const std::string& url);

class Sizes : public Running {
  protected:
    // Registers the local project `demo` holding one file; its id.
    Json register_demo() {
        write_file(box_.root() / "demo" / "a.c", "int a;\n");
        Json registered =
            call("register_project", local_registration((box_.root() / "demo").string(), "NotGit"));
        EXPECT_TRUE(registered.contains("ok")) << registered;
        return registered.value("ok", Json());
    }
    // Holds every worker with a registration to `silent`, which never answers; their ids.
    std::vector<int> hold_workers(SilentServer& silent) {
        std::vector<int> holding;
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
            holding.push_back(send("register_project", silent_registration(port_of(silent.url()))));
        for (auto until = std::chrono::steady_clock::now() + 10s;
             silent.connections() < holding.size() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(silent.connections(), holding.size());
        return holding;
    }
    // The first log record holding `text` that the page has received or receives.
    static std::optional<Json> record_on(Page& page, const std::string& text) {
        for (const Json& m : page.seen())
            if (m.value("event", "") == "log://log" &&
                m["payload"].value("message", "").find(text) != std::string::npos)
                return m;
        return page.log_record(text, 30s);
    }
    bool answered(int id) const {
        for (const Json& m : page_->seen())
            if (m.value("id", -1) == id) return true;
        return false;
    }
};

// Pages get a huge record cut with a note, and stay attached; the log file and standard output
// hold it whole, as it was logged.
TEST_F(Sizes, AHugeLogRecordReachesFilesWholeAndPagesCutWithANote) {
    start();
    Page other(box_.socket());
    ASSERT_EQ(other.attach("analysis").value("attached", ""), "analysis");
    const std::string console = "console-marker" + std::string(9 << 20, 'x');
    const std::string path = "/editor-marker" + std::string(5 << 20, 'p');
    struct Case {
        const char* marker;
        const char* command;
        Json args;
        std::string whole;  // what the files hold of the record
    } cases[] = {
        {"console-marker", "wt_console_log", {{"level", "warn"}, {"message", console}}, console},
        // The path is logged twice in one record; it names no file.
        {"editor-marker",
         "wt_run_vscode",
         {{"path", path}},
         "path:[\"" + path + "\"] escaped:[\"" + path + "\"]"},
    };
    for (const Case& c : cases) {
        Json answer = call(c.command, c.args, 60s);
        ASSERT_FALSE(answer.is_null()) << c.command << ": the page was dropped";
        for (Page* page : {page_.get(), &other}) {
            auto record = record_on(*page, c.marker);
            ASSERT_TRUE(record) << c.command;
            std::string line = (*record)["payload"]["message"];
            EXPECT_LE(line.size(), kMaxLogLine) << c.command;
            EXPECT_NE(line.find(" bytes left out]"), std::string::npos) << line.substr(0, 200);
        }
    }
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
    ASSERT_TRUE(other.attach("analysis").contains("attached"));  // still served

    page_.reset();
    program_.reset();  // standard output is complete once the program has ended
    const std::string file = box_.log();
    const std::string out = read_file(box_.root() / "run.out");
    for (const Case& c : cases) {
        EXPECT_TRUE(contains(file, c.whole + "\n")) << c.command;
        EXPECT_TRUE(contains(out, c.whole + "\n")) << c.command;
    }
    EXPECT_FALSE(contains(file, " bytes left out]"));
}

TEST_F(Sizes, TheEditorLaunchersEndlessOutputIsKeptAsABoundedTail) {
    start(
        {launcher("yes 'launcher noise' | head -c 67108864 >&2\n"
                  "echo 'the launcher failed: no display' >&2\nexit 3")});
    long before = peak_rss_kib(program_->pid());
    ASSERT_GT(before, 0);
    Json answer = call("wt_run_vscode", {{"path", source_file().string()}}, 60s);
    std::string text = err_text(answer);
    EXPECT_TRUE(text.ends_with("the launcher failed: no display")) << text.substr(0, 200);
    EXPECT_LE(text.size(), size_t{64} << 10);
    // The output passed through the program; little of it stayed.
    EXPECT_LT(peak_rss_kib(program_->pid()) - before, 40 << 10);
    EXPECT_LT(fs::file_size(box_.log_file()), uintmax_t{4} << 20);
}

TEST_F(Sizes, FetchesWaitingOutsideLeaveTheStoresCommandsFree) {
    SilentServer silent;
    start();
    // More calls than the program has workers.
    const unsigned fetches = 30 + 2 * std::thread::hardware_concurrency();
    std::vector<int> waiting;
    for (unsigned i = 0; i < fetches; ++i)
        waiting.push_back(send("wt_fetch", {{"url", silent.url()}}));

    EXPECT_EQ(call("get_projects", Json::object(), 60s), (Json{{"ok", Json::array()}}));
    for (int id : waiting) EXPECT_FALSE(answered(id)) << "fetch " << id << " ended first";
}

// A run whose log is 2 MiB of characters JSON writes as six: its log answers about 12 MiB.
void add_run_with_a_large_log(Running& running, const Sandbox& box, Json project_id) {
    std::string log;
    for (int i = 0; i < 21'000; ++i) log += std::string(99, '\x01') + "\n";
    write_file(box.root() / "run.log", log);
    run_sql(box,
            "INSERT INTO project_analysis_histories (id, created_at, updated_at, start_at, "
            "project_id, status, log_filepath, version) VALUES (4242, '2024-01-01 00:00:00', "
            "'2024-01-01 00:00:00', '2024-01-01 00:00:00', ?, 'analyzed', ?, '1.22.0')",
            {project_id.get<int64_t>(), (box.root() / "run.log").string()});
    (void)running;
}

std::string log_reads(int from, int to) {
    std::string lines;
    for (int id = from; id <= to; ++id)
        lines += Json{{"id", id},
                      {"cmd", "get_project_analysis_history_log"},
                      {"args", {{"historyId", 4242}}}}
                     .dump() +
                 "\n";
    return lines;
}

// A registration of a project on an SSH server at `port` that never answers: it holds a worker.
Json silent_registration(uint16_t port) {
    Json request = local_registration("", "RemoteNotGit", Json::array(), "cf");
    request.update({{"sshHostAddress", "127.0.0.1"},
                    {"sshPort", port},
                    {"sshUsername", "nobody"},
                    {"sshPassword", "secret"},
                    {"sshRemoteDirPath", "/srv/demo"}});
    return request;
}

uint16_t port_of(const std::string& url) {
    return uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Each answer is about 12 MiB of JSON; the page asks for 32 at once and reads nothing. The
// program holds its bound of unsent output and about one answer more, not an answer for each
// command, whether the workers are free or all held by registrations to a server that never
// answers (which then fail as the server goes); then the page gets them all.
TEST_F(Sizes, AnswersOfAsynchronousCommandsToAPageThatReadsNothingAreBounded) {
    start();
    Json id = register_demo();
    ASSERT_FALSE(id.is_null());
    add_run_with_a_large_log(*this, box_, id);

    for (bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "every worker held" : "free workers");
        auto silent = std::make_unique<SilentServer>();
        std::vector<int> holding;
        if (busy) holding = hold_workers(*silent);

        PageClient page(box_.socket());
        page.send(Json{{"attach", "analysis"}});
        ASSERT_TRUE(page.read_line());
        // The peak is the program's since here (the earlier case's is forgotten).
        std::ofstream(fmt::format("/proc/{}/clear_refs", program_->pid())) << "5";
        const long before = peak_rss_kib(program_->pid());
        const int asked = 32;
        page.send_raw(log_reads(1, asked));
        // Without a bound by what is held, the reads pile up behind the held workers meanwhile,
        // and every answer is made in the 8 s after. The waits are for the size checked below:
        // where it is not, the reads only have to be queued behind the held workers.
        std::this_thread::sleep_for(!kResidentSizeIsHeld ? 2s : busy ? 20s : 2s);
        silent.reset();  // the registrations fail: their workers are free again
        if (kResidentSizeIsHeld) std::this_thread::sleep_for(8s);
        const long grown_mib = (peak_rss_kib(program_->pid()) - before) >> 10;
        RecordProperty(busy ? "grown_mib_busy" : "grown_mib", int(grown_mib));
        // The 8 MiB of unsent output, one answer queued and one being made; all 32 are 384 MiB.
        if (kResidentSizeIsHeld) {
            EXPECT_LT(grown_mib, 128) << "MiB";
        }
        for (int id : holding) EXPECT_TRUE(answer(id, 30s).contains("err"));

        std::set<int> answered;  // built side by side once the page reads: in any order
        while (answered.size() < size_t(asked)) {
            auto line = page.read_line(60s);
            ASSERT_TRUE(line) << answered.size() << " answers";
            if (!line->starts_with("{\"id\":")) continue;  // log records
            EXPECT_GT(line->size(), size_t{12'000'000});
            answered.insert(Json::parse(line->substr(0, line->find(',')) + "}")["id"].get<int>());
        }
        EXPECT_EQ(*answered.rbegin(), asked);
    }
}

// While every worker is held (registrations to a server that never answers), what a page's
// calls queued for the workers hold is bounded like its output, and the calls of a page
// replaced meanwhile are not carried out once the workers come free.
TEST_F(Sizes, CallsWaitingForBusyWorkersAreBoundedAndAReplacedPagesAreDropped) {
    start();
    const Json id = register_demo();
    ASSERT_FALSE(id.is_null());

    {
        SCOPED_TRACE("a replaced page");
        auto silent = std::make_unique<SilentServer>();
        auto holding = hold_workers(*silent);
        PageClient replaced(box_.socket());
        replaced.send(Json{{"attach", "analysis"}});
        ASSERT_TRUE(replaced.read_line());
        replaced.send(Json{{"id", 1}, {"cmd", "delete_project"}, {"args", {{"id", id}}}});
        std::this_thread::sleep_for(500ms);  // its call waits for a worker
        PageClient later(box_.socket());
        later.send(Json{{"attach", "analysis"}});
        ASSERT_TRUE(later.read_line());
        silent.reset();  // the workers come free
        for (int h : holding) EXPECT_TRUE(answer(h, 30s).contains("err"));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(call("get_projects")["ok"].size(), 1u);
    }
    {
        SCOPED_TRACE("large lines waiting for the workers");
        auto silent = std::make_unique<SilentServer>();
        auto holding = hold_workers(*silent);
        PageClient page(box_.socket());
        page.send(Json{{"attach", "analysis"}});
        ASSERT_TRUE(page.read_line());
        std::ofstream(fmt::format("/proc/{}/clear_refs", program_->pid())) << "5";
        const long before = peak_rss_kib(program_->pid());
        // Changes of 4 MiB each, for 5 s: the page's input waits past its bound, so the program
        // takes little of them until the workers come free.
        const std::string name(4u << 20, 'n');
        std::string lines;
        for (int i = 0; i < 40; ++i)
            lines += Json{{"id", i + 1},
                          {"cmd", "update_project"},
                          {"args",
                           {{"id", id},
                            {"name", name},
                            {"encoding", "Utf8"},
                            {"ignoreRules", Json::array()},
                            {"languages", "cf"}}}}
                         .dump() +
                     "\n";
        const size_t taken = page.flood(lines, 5s);
        RecordProperty("taken_mib", int(taken >> 20));
        const long grown_mib = (peak_rss_kib(program_->pid()) - before) >> 10;
        RecordProperty("grown_mib_waiting_for_workers", int(grown_mib));
        if (kResidentSizeIsHeld) {
            EXPECT_LT(grown_mib, 96) << "MiB";
        }
        silent.reset();
        for (int h : holding) EXPECT_TRUE(answer(h, 30s).contains("err"));
    }
}

// Pages replaced or hung up while every worker is held (registrations to a server that never
// answers) leave nothing behind: each leaves a change of 1 MiB and two reads of the store
// waiting for a worker, and those go as the page goes. The program grows by less than one live
// page may make it hold (its 8 MiB of waiting lines and its first two reads' answers of 12 MB);
// once the workers come free, a live page's read takes about what it takes on an idle program,
// and no change of a gone page has been carried out.
TEST_F(Sizes, ReplacedAndHungUpPagesLeaveNoWorkWaitingForTheWorkers) {
    // The silent server's registrations hold the workers for 30 s only; under the sanitizers
    // the 300 pages take longer than that to leave their work, and the freed workers take it.
    if (!kTimesCompare) GTEST_SKIP() << "needs the workers held while every page leaves";
    start();
    const Json id = register_demo();
    ASSERT_FALSE(id.is_null());
    add_run_with_a_large_log(*this, box_, id);
    using Clock = std::chrono::steady_clock;
    auto timed_read = [&] {
        const auto t0 = Clock::now();
        EXPECT_TRUE(
            call("get_project_analysis_history_log", {{"historyId", 4242}}, 120s).contains("ok"));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    };
    timed_read();  // the file read once before, as later
    const auto idle = timed_read();

    auto silent = std::make_unique<SilentServer>();
    auto holding = hold_workers(*silent);
    std::ofstream(fmt::format("/proc/{}/clear_refs", program_->pid())) << "5";
    const long before = peak_rss_kib(program_->pid());
    const std::string name(1u << 20, 'n');
    std::vector<std::unique_ptr<Page>> replaced;
    for (int i = 0; i < 300; ++i) {
        const bool hangs_up = i % 2 == 1;
        auto page = std::make_unique<Page>(box_.socket());
        // Replaces the page before, unless that one has hung up.
        ASSERT_EQ(page->attach("analysis").value("attached", ""), "analysis") << i;
        page->send(Json{{"id", 1},
                        {"cmd", "update_project"},
                        {"args",
                         {{"id", id},
                          {"name", name},
                          {"encoding", "Utf8"},
                          {"ignoreRules", Json::array()},
                          {"languages", "cf"}}}});
        for (int read : {2, 3})
            page->send(Json{{"id", read},
                            {"cmd", "get_project_analysis_history_log"},
                            {"args", {{"historyId", 4242}}}});
        // Answered once the lines before it have been taken up.
        page->send(Json{{"id", 4}, {"cmd", "wt_get_username"}});
        ASSERT_TRUE(page->next([](const Json& m) { return m.value("id", 0) == 4; })) << i;
        if (hangs_up) {
            page.reset();
            std::this_thread::sleep_for(50ms);  // seen before the next page attaches
        } else {
            replaced.push_back(std::move(page));
        }
    }
    const long grown_mib = (peak_rss_kib(program_->pid()) - before) >> 10;
    RecordProperty("grown_mib", int(grown_mib));
    silent.reset();  // the workers come free
    for (int h : holding) EXPECT_TRUE(answer(h, 60s).contains("err"));
    const auto after = timed_read();
    RecordProperty("idle_read_ms", int(idle.count()));
    RecordProperty("read_after_ms", int(after.count()));
    // All 300 changes are 300 MiB; the reads left behind take about 600 times one read.
    if (kResidentSizeIsHeld) {
        EXPECT_LT(grown_mib, 64) << "MiB";
    }
    if (kTimesCompare) {
        EXPECT_LT(after, idle * 3 + 1s) << "idle: " << idle.count() << " ms";
    }
    EXPECT_EQ(call("get_project", {{"id", id}})["ok"].value("name", ""), "demo");
}

// A page that reads its answers has its reads of the store built side by side, as far as the
// workers allow, and its other commands answered meanwhile: a synchronous one at once, and the
// store's commands while a registration waits for a server that never answers.
TEST_F(Sizes, APagesReadsAreBuiltSideBySideAndHoldNothingElse) {
    start();
    Json id = register_demo();
    ASSERT_FALSE(id.is_null());
    add_run_with_a_large_log(*this, box_, id);
    using Clock = std::chrono::steady_clock;

    PageClient page(box_.socket());
    page.send(Json{{"attach", "analysis"}});
    ASSERT_TRUE(page.read_line());
    // The answers' lines, and when the first line of each id came.
    auto read_answers = [&](std::set<int> ids, Clock::duration within) {
        std::map<int, Clock::time_point> at;
        for (auto until = Clock::now() + within; at.size() < ids.size() && Clock::now() < until;) {
            auto line = page.read_line(60s);
            if (!line) break;
            if (!line->starts_with("{\"id\":")) continue;
            int id = Json::parse(*line)["id"];
            if (ids.count(id)) at.emplace(id, Clock::now());
        }
        return at;
    };
    Clock::duration alone{};
    for (int id : {1, 2}) {  // the second, made as the others will be (the file read before)
        const auto t0 = Clock::now();
        page.send_raw(log_reads(id, id));
        ASSERT_EQ(read_answers({id}, 60s).size(), 1u);
        alone = Clock::now() - t0;
    }

    const int asked = 16;
    auto t0 = Clock::now();
    page.send_raw(log_reads(3, asked + 2) + R"({"id":100,"cmd":"wt_get_username"})" + "\n");
    std::set<int> ids{100};
    for (int id = 3; id <= asked + 2; ++id) ids.insert(id);
    auto at = read_answers(ids, 120s);
    ASSERT_EQ(at.size(), ids.size());
    const auto all = Clock::now() - t0;
    RecordProperty("alone_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()));
    RecordProperty("all_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(all).count()));
    // Answered before the second read's answer, not behind all of them.
    EXPECT_LT(at[100], at[4]);
    // One after another they take `asked` times one read.
    if (kTimesCompare && cores_to_spare()) {
        EXPECT_LT(all, alone * asked * 2 / 3);
    }

    SilentServer silent;
    PageClient other(box_.socket());
    other.send(Json{{"attach", "main"}});
    ASSERT_TRUE(other.read_line());
    other.send(Json{{"id", 1},
                    {"cmd", "register_project"},
                    {"args", silent_registration(port_of(silent.url()))}});
    t0 = Clock::now();
    other.send(Json{{"id", 2}, {"cmd", "get_projects"}});
    for (std::optional<std::string> line; (line = other.read_line(10s));)
        if (line->starts_with("{\"id\":2,")) break;
    EXPECT_LT(Clock::now() - t0, 500ms);
}

// Menu lines sent while the event loop is busy (an editor launcher that runs long) wait in the
// page's socket, not in the program.
TEST_F(Sizes, EventLinesSentWhileTheLoopIsBusyAreBounded) {
    start({launcher("sleep 5")});
    int busy = send("wt_run_vscode", {{"path", source_file().string()}});
    std::this_thread::sleep_for(500ms);  // the loop has taken the call by now
    PageClient page(box_.socket());
    page.send(Json{{"attach", "analysis"}});
    ASSERT_TRUE(page.read_line());
    const long before = peak_rss_kib(program_->pid());
    std::string lines;
    for (int i = 0; i < 20'000; ++i) lines += "{\"menu\":\"nothing\"}\n";
    size_t taken = page.flood(lines, 3s);
    const long grown_mib = (peak_rss_kib(program_->pid()) - before) >> 10;
    RecordProperty("grown_mib", int(grown_mib));
    EXPECT_FALSE(answered(busy)) << "the loop was not busy all along";
    if (kResidentSizeIsHeld) {
        EXPECT_LT(grown_mib, 32) << "MiB, of " << (taken >> 20) << " MiB sent";
    }
    EXPECT_LT(taken, size_t{8} << 20);

    EXPECT_FALSE(answer(busy, 30s).is_null());
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
}

TEST_F(Sizes, ATextHoldingNulThatWouldBeCutIsRefusedAndNothingStored) {
    start();
    fs::path folder = box_.root() / "demo";
    write_file(folder / "a.c", "int a;\n");
    const std::string nul("\0", 1);
    struct Case {
        const char* field;
        std::string value;
    } cases[] = {
        {"languages", "cf" + nul + "java"},
        {"sshHostAddress", "127.0.0.1" + nul + "evil"},
        {"sshUsername", "me" + nul + "root"},
        {"sshPassword", "secret" + nul + "more"},
        {"sshPrivateKeyPassword", "phrase" + nul + "more"},
    };
    for (const Case& c : cases) {
        Json request = local_registration(folder.string(), "NotGit", Json::array(), "cf");
        request[c.field] = c.value;
        Json refused = call("register_project", request);
        EXPECT_NE(err_text(refused).find(std::string(c.field) + " holds a NUL byte"),
                  std::string::npos)
            << c.field << " " << refused;
        EXPECT_EQ(err_text(refused).find("more"), std::string::npos) << "a secret was shown";
    }
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
    EXPECT_FALSE(fs::exists(box_.cache() / "local-git") &&
                 !fs::is_empty(box_.cache() / "local-git"));

    Json registered = call("register_project",
                           local_registration(folder.string(), "NotGit", Json::array(), "cf,java"));
    ASSERT_TRUE(registered.contains("ok")) << registered;
    Json update = {{"id", registered["ok"]},
                   {"name", "renamed"},
                   {"encoding", "Utf8"},
                   {"ignoreRules", Json::array()},
                   {"languages", "cf" + nul + "java"}};
    EXPECT_EQ(err_text(call("update_project", update)), "[Error] languages holds a NUL byte");
    Json kept = call("get_project", {{"id", registered["ok"]}});
    EXPECT_EQ(kept["ok"]["languages"], "cf,java") << kept;
    EXPECT_EQ(kept["ok"]["name"], "demo");
}

}  // namespace
}  // namespace tw::test
