// The running program against a hostile or careless page, user or environment: texts holding
// NUL that become paths, deep JSON, long or occupied socket paths, FIFOs and endless files,
// connections that never attach, a second copy on the same data, concurrent deletes, and the
// texts a database that cannot be used at start-up ends with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "registration_args.h"
#include "running.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The NUL is added as a one-character string, because a "\0" literal would be taken as an empty C
// string and add nothing. `/tmp` and `/etc/passwd` give one text that a C call would read as just
// `/tmp`.
std::string with_nul(const fs::path& before, const std::string& after) {
    return before.string() + std::string(1, '\0') + after;
}

Json registration(const std::string& folder) {
    return local_registration(folder, "NotGit");
}

TEST_F(Running, ATextHoldingNulNeverActsOnAPrefixOfItsPath) {
    start();
    // "…/demo/.." + NUL once named the snapshot folder after "..": the cache folder itself,
    // which registration then emptied with the database in it.
    write_file(box_.root() / "demo" / "a.c", "int a;\n");
    // Nothing follows the NUL here: a C call would see `demo/..`, which is the box's root. The
    // refusal has to come before anything is touched, so the database file stays and no project is
    // listed.
    Json refused = call("register_project", registration(with_nul(box_.root() / "demo/..", "")));
    EXPECT_NE(err_text(refused).find("holds a NUL byte"), std::string::npos) << refused;
    EXPECT_TRUE(fs::exists(box_.db_file()));
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));

    write_file(box_.root() / "keep" / "k.txt", "kept\n");
    struct Case {
        const char* command;
        Json args;
    } cases[] = {
        {"wt_is_dir", {{"fullpath", with_nul("/tmp", "/etc/passwd")}}},
        {"wt_read_file_as_text",
         {{"fullpath", with_nul(box_.root() / "keep/k.txt", "x")},
          {"charEncoding", "utf-8"},
          {"returnEmptyIfError", false}}},
        {"wt_read_directory_entries", {{"fullpath", with_nul(box_.root() / "keep", "x")}}},
        {"wt_write_file", {{"fullpath", with_nul(box_.root() / "written", "x")}, {"content", "x"}}},
        {"wt_create_dir", {{"dirFullpath", with_nul(box_.root() / "created", "x")}}},
        {"wt_remove_dir", {{"dirFullpath", with_nul(box_.root() / "keep", "x")}}},
        {"wt_get_head_info", {{"fullpath", with_nul(box_.root() / "keep", "x")}}},
    };
    // Cut at the NUL, these paths would name things the commands could act on: `keep` could be
    // removed, `written` and `created` made. Each command must answer with the error instead.
    for (const Case& c : cases) {
        Json answer = call(c.command, c.args);
        EXPECT_NE(err_text(answer).find("holds a NUL byte"), std::string::npos)
            << c.command << " " << answer;
    }
    // Answers false and not an error, though `keep`, the part before the NUL, does exist.
    EXPECT_EQ(call("wt_entry_exists", {{"fullpath", with_nul(box_.root() / "keep", "x")}}),
              (Json{{"ok", false}}));
    EXPECT_FALSE(fs::exists(box_.root() / "written"));
    EXPECT_FALSE(fs::exists(box_.root() / "created"));
    EXPECT_EQ(read_file(box_.root() / "keep" / "k.txt"), "kept\n");
}

TEST_F(Running, DeepNestingAndLongUnattachedLinesAreRefusedAndTheProgramStays) {
    start();
    const int levels = 60000;
    // Written out as text: the request's own object stays open, then 60000 objects open one inside
    // the other. That makes 60001 braces to close, hence `levels + 1`.
    std::string deep = R"({"id":1,"cmd":"get_projects","args":)";
    for (int i = 0; i < levels; ++i) deep += R"({"a":)";
    deep += '1';
    deep.append(levels + 1, '}');
    page_->send(Json::parse("{}"));  // a plain error first: the deep answer follows it
    ASSERT_TRUE(page_->next([](const Json& m) { return m.contains("error"); }));
    PageClient raw(box_.socket());
    raw.send_line(R"({"attach":"analysis"})");
    // The deep line has six characters a level, about 360000 in all, which is longer than the line
    // that gets an unattached connection dropped below. So this client attaches first, and is then
    // refused for the depth alone.
    ASSERT_TRUE(raw.read_line());
    raw.send_line(deep);
    auto answer = raw.read_line(10s);
    while (answer && !contains(*answer, "\"error\"")) answer = raw.read_line(10s);  // log events
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("nested deeper than"), std::string::npos) << *answer;

    // Before its attach a connection may not hold a long line; it is dropped.
    PageClient unattached(box_.socket());
    unattached.send_line(std::string(256 << 10, 'x'));
    EXPECT_FALSE(unattached.read_line(10s));
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
}

TEST_F(Running, OnlyAFewConnectionsMayWaitToAttach) {
    start();
    // Held here until the end of the test, since a client that goes out of scope would give its
    // place back.
    std::vector<std::unique_ptr<PageClient>> waiting;
    for (int i = 0; i < 32; ++i) {
        waiting.push_back(std::make_unique<PageClient>(box_.socket()));
        ASSERT_TRUE(waiting.back()->connected());
    }
    // The program accepts them in order; wait until the last one is served.
    waiting.back()->send_line("{}");
    ASSERT_TRUE(waiting.back()->read_line(10s));
    PageClient refused(box_.socket());
    auto line = refused.read_line(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(Json::parse(*line), (Json{{"error", "too many connections wait to attach"}}));
    EXPECT_FALSE(refused.read_line(5s));  // and closed

    // An attach frees a place.
    waiting.front()->send(Json{{"attach", "analysis"}});
    // Waiting for the answer matters: by then the program has taken the attach up, and the next
    // client can count on the free place.
    ASSERT_TRUE(waiting.front()->read_line(10s));
    PageClient next(box_.socket());
    next.send(Json{{"attach", "analysis"}});
    auto attached = next.read_line(10s);
    ASSERT_TRUE(attached);
    EXPECT_EQ(Json::parse(*attached).value("attached", ""), "analysis");
}

TEST_F(Running, ConnectionsGoneBeforeTheyAreReadLeaveTheirPlacesToALivePage) {
    start();
    // More than the places, each gone at once: accepted in one burst, they once counted as
    // waiting until their hang-up was taken up, and the live page after them was refused.
    for (int round = 0; round < 5; ++round) {
        // 64 is twice the 32 places of the test above. Each client is destroyed at the end of its
        // turn without reading an answer, so its attach line may be read after the client has
        // gone.
        for (int i = 0; i < 64; ++i) {
            PageClient gone(box_.socket());
            ASSERT_TRUE(gone.connected());
            gone.send(Json{{"attach", "main"}});
        }
        PageClient live(box_.socket());
        // No window has this name, so the error expected below shows that the line was read,
        // unlike a refusal for too many connections. No window gets a page either, so each round
        // starts alike.
        live.send(Json{{"attach", "nowhere"}});
        auto line = live.read_line(10s);
        ASSERT_TRUE(line);
        EXPECT_EQ(Json::parse(*line), (Json{{"error", "window [nowhere] not found"}})) << round;
    }
}

TEST_F(Running, ReadingAFifoADeviceOrAHugeFileFailsAtOnce) {
    start();
    fs::path fifo = box_.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path huge = box_.root() / "huge.txt";
    write_file(huge, "");
    // 3 << 30 is 3 GiB; as a 32-bit int the shift would overflow, so the 3 is a uintmax_t.
    // resize_file() needs an existing file, hence the empty write before it.
    fs::resize_file(huge, uintmax_t{3} << 30);  // sparse: no disk is used
    // Opening a FIFO for reading normally waits for a writer, /dev/zero has no end, and the last
    // file is merely huge. The ten seconds below bound the wait for each answer.
    for (const fs::path& p : {fifo, fs::path("/dev/zero"), huge}) {
        Json answer = call(
            "wt_read_file_as_text",
            {{"fullpath", p.string()}, {"charEncoding", "utf-8"}, {"returnEmptyIfError", false}},
            10s);
        EXPECT_EQ(err_text(answer).rfind("failed to read " + p.string() + ". error[", 0), 0u)
            << p << " " << answer;
    }
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
}

TEST_F(Running, ConcurrentDeletesOfOneProjectSucceedOnce) {
    start();
    write_file(box_.root() / "demo" / "a.c", "int a;\n");
    Json registered = call("register_project", registration((box_.root() / "demo").string()));
    ASSERT_TRUE(registered.contains("ok")) << registered;
    // One write, so that the calls start together.
    const int calls = 50;
    std::string lines;
    for (int i = 0; i < calls; ++i) {
        // The ids run from 1000 to 1049, which sets these answers apart from other messages: one
        // without an id counts as 0 and is passed over.
        Json line{
            {"id", 1000 + i}, {"cmd", "delete_project"}, {"args", {{"id", registered["ok"]}}}};
        if (i) lines += '\n';
        lines += line.dump();
    }
    page_->send_line(lines);
    int ok = 0, not_found = 0;
    for (int i = 0; i < calls; ++i) {
        // Answers may come in any order, so they are counted and not matched to their ids. One
        // delete finds the row and the other 49 do not; a different error or a second success
        // breaks one of the sums.
        auto answer = page_->next([](const Json& m) { return m.value("id", 0) >= 1000; }, 30s);
        ASSERT_TRUE(answer) << i;
        if (answer->contains("ok")) ++ok;
        if (answer->value("err", "").find("no rows returned") != std::string::npos) ++not_found;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(not_found, calls - 1);
}

TEST_F(Running, AFailedRegistrationLeavesNoSnapshotFolder) {
    start();
    write_file(box_.root() / "demo" / "a.c", "int a;\n");
    db::ConnectOptions o;
    o.path = box_.db_file().string();
    auto holder = db::Connection::open(o);
    ASSERT_TRUE(holder.ok());
    // An exclusive SQLite transaction held from the test's process keeps the program from writing,
    // so the registration fails with `database is locked`. It is rolled back only after the answer
    // came.
    ASSERT_TRUE((*holder)->execute_script("BEGIN EXCLUSIVE").ok());
    Json failed = call("register_project", registration((box_.root() / "demo").string()), 30s);
    ASSERT_NE(err_text(failed).find("database is locked"), std::string::npos) << failed;
    ASSERT_TRUE((*holder)->execute_script("ROLLBACK").ok());
    // is_empty() throws when the folder does not exist, so `local-git` itself must be there, with
    // nothing in it.
    EXPECT_TRUE(fs::is_empty(box_.cache() / "local-git")) << "a snapshot folder was left";
}

TEST(Startup, ABridgeSocketPathThatCannotBeUsedEndsAsAFailedStart) {
    Sandbox box;
    fs::path regular = box.root() / "precious.txt";
    write_file(regular, "data\n");
    // One name of 120 characters passes the limit of 107 by itself, however short the box's root
    // is.
    std::string too_long = (box.root() / std::string(120, 's')).string();
    struct Case {
        std::string socket;
        std::string said;
    } cases[] = {
        {too_long, "a Unix socket path holds at most 107"},
        {regular.string(), "not a socket is there; it was left as it is"},
        {(box.root() / "sockets" / "bridge.sock/").string(), "names a folder, not a socket"},
        {(box.root() / "sockets" / "bridge.sock/.").string(), "names a folder, not a socket"},
    };
    // The last two paths end in `/` and `/.`, so they name a folder, one that does not exist yet.
    // The start must fail without creating it, as the check after the loop shows.
    for (const Case& c : cases) {
        Program run(box, {"--autostart"}, "run", {"TWINSCOPE_BRIDGE_SOCKET=" + c.socket});
        EXPECT_EQ(run.wait(), 1) << c.socket;
        EXPECT_TRUE(contains(run.err(), "Application startup failed")) << run.err();
        EXPECT_TRUE(contains(run.err(), c.said)) << run.err();
        EXPECT_TRUE(contains(run.err(), c.socket)) << run.err();
    }
    EXPECT_EQ(read_file(regular), "data\n");
    EXPECT_FALSE(fs::exists(box.root() / "sockets" / "bridge.sock")) << "a folder was made";
}

TEST(Startup, AnEnvFileThatIsAFifoOrEndlessIsPassedOver) {
    Sandbox box;
    fs::path fifo = box.root() / "fifo.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& dotenv : {fifo, fs::path("/dev/zero")}) {
        // The attach below is the proof: a start that waited for a writer on the FIFO, or read
        // /dev/zero to its end, would not get as far as serving a page.
        Program run(box, {"--autostart"}, "run", {"TWINSCOPE_DOTENV_PATH=" + dotenv.string()});
        Page page(box.socket());
        ASSERT_TRUE(page.connected()) << dotenv;
        EXPECT_EQ(page.attach("main").value("attached", ""), "main") << run.err();
    }
}

TEST(Startup, ASecondCopyOnTheSameCacheFolderIsHandedToTheFirst) {
    Sandbox box;
    Program first(box, {"--autostart"}, "first");
    Page page(box.socket());
    ASSERT_TRUE(page.connected());
    ASSERT_EQ(page.attach("main").value("attached", ""), "main");

    // Another runtime folder, so the usual single-instance lock does not meet the first copy.
    fs::create_directories(box.root() / "run2");
    std::string other_runtime = "XDG_RUNTIME_DIR=" + (box.root() / "run2").string();
    Program second(box, {"--autostart"}, "second", {other_runtime});
    // Ends with 0, because its start was passed on: the first copy's page sees the log record with
    // the second's arguments.
    EXPECT_EQ(second.wait(), 0) << second.out() << second.err();
    EXPECT_TRUE(page.log_record("Twinscope, [\"" TWINSCOPE_BINARY "\", \"--autostart\"]"));
    std::vector<std::string> cli = {
        "cli-analysis", "--target-path",         "/x", "--copy-to-local-git", "0", "--language",
        "cf",           "--cli-output-dir-path", "/y"};
    Program third(box, cli, "third", {other_runtime});
    EXPECT_EQ(third.wait(), 1);
    EXPECT_TRUE(contains(third.err(), "Twinscope is already running")) << third.err();

    EXPECT_TRUE(first.running());
    Page again(box.socket());  // the first copy's socket is still its own
    ASSERT_TRUE(again.connected());
    EXPECT_EQ(again.attach("main").value("attached", ""), "main");
}

// A database the program cannot use is left alone, and start-up says why in the words of the
// guide to running it; nothing is asked when there is nothing to reset.
TEST(Startup, AnUnusableDatabaseEndsWithTheDocumentedTextAndNoQuestion) {
    Sandbox box;
    {
        Program made(box, {"--autostart"}, "made");  // creates the database, then is killed
        Page page(box.socket());
        ASSERT_EQ(page.attach("main").value("attached", ""), "main") << made.err();
    }
    db::ConnectOptions o;
    o.path = box.db_file().string();
    auto holder = db::Connection::open(o);
    ASSERT_TRUE(holder.ok());
    // The test's own process holds the lock, and so is the "another process" of the message. The
    // lock stays until the ROLLBACK below, which lets the next cases fail for their own reasons.
    ASSERT_TRUE((*holder)->execute_script("BEGIN EXCLUSIVE").ok());
    {
        Program locked(box, {"--autostart"}, "locked");
        EXPECT_EQ(locked.wait(30s), 1);
        EXPECT_TRUE(contains(locked.err(),
                             "the database is in use by another process; it was "
                             "left as it is"))
            << locked.err();
    }
    ASSERT_TRUE((*holder)->execute_script("ROLLBACK").ok());

    struct Case {
        const char* name;
        std::vector<std::string> changes;
        const char* said;
    } cases[] = {
        {"read-only",
         {"DATABASE_URL=sqlite://" + box.db_file().string() + "?mode=ro"},
         "the database cannot be written (read-only, or no space left); it was left as it is"},
        {"no-cache",
         {"TW_APP_CACHE_DIR", "HOME", "XDG_CACHE_HOME"},
         "there is no application cache directory"},
    };
    for (const Case& c : cases) {
        Program run(box, {"--autostart"}, c.name, c.changes);
        EXPECT_EQ(run.wait(), 1) << c.name;
        EXPECT_TRUE(contains(run.err(), c.said)) << c.name << ": " << run.err();
        // Checked apart from the exit code, since a start that asked and got no answer could end
        // with 1 as well.
        EXPECT_FALSE(contains(run.err(), "Initialize the DB?")) << c.name << ": " << run.err();
    }
    EXPECT_TRUE(fs::exists(box.db_file()));
}

}  // namespace
}  // namespace tw::test
