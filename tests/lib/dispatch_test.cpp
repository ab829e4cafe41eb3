// The dispatcher and the asynchronous wrappers, driven the way a page drives them: over the page
// bridge of a headless application, with bodies that record what reached them.
#include "lib/command_dispatch.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "database/db_test_util.h"
#include "entities/project.h"
#include "entities/project_ignore_rule.h"
#include "registration_args.h"
#include "shell/headless_app.h"
#include "shell/page_client.h"
#include "test_paths.h"
#include "test_support.h"

namespace tw::lib {
namespace {

using test::PageClient;

// Fixture with three parties: the test thread acts as the page and talks over a socket, the thread
// loop runs the application's event loop, and the pool workers runs asynchronous command bodies. A
// test fills a CommandBodies, hands it to serve() and only then uses call(), which needs the
// handler and the attached page.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        app = shell::HeadlessApp::create();
        ASSERT_TRUE(app->create_window({"main", "index.html", "Main"}).ok());
        ASSERT_TRUE(app->start_bridge({dir / "bridge.sock"}).ok());
        // The window and the bridge are set up before the loop starts, so this thread is the last
        // piece to come alive.
        loop = std::thread([this] { app->run(); });
    }
    void TearDown() override {
        // The order matters: run() must be told to end before its thread can be joined, and the
        // workers are joined before the bridge is stopped, so that bodies still running have ended
        // by then. A std::thread destroyed while joinable would terminate the process.
        app->exit_loop(0);
        loop.join();
        workers.join();
        app->stop_bridge();
    }
    // Serves the bodies; commands that take the pool get `pool` (one that opens nothing unless
    // given).
    void serve(CommandBodies bodies, std::optional<db::DbPool> pool = std::nullopt) {
        if (!pool) pool.emplace(db::ConnectOptions{}, db::PoolOptions{});
        // Commands that need a database take the pool from the application's shared state, so it
        // has to be there before the handler can receive a call.
        app->state().manage(std::make_shared<db::DbPool>(*pool));
        app->set_command_handler(make_invoke_handler(std::move(bodies), workers.get_executor()));
        page = std::make_unique<PageClient>(dir / "bridge.sock");
        // The answer to the attach message is read here. Left unread, it would be taken by the
        // first call() for the answer to its own request.
        page->send(Json{{"attach", "main"}});
        auto attached = page->read();
        ASSERT_TRUE(attached && (*attached)["attached"] == "main");
    }
    // Sends one call and returns its answer: {"ok": value} or {"err": text}.
    Json call(const std::string& command, const Json& args = Json::object()) {
        // Sends and then waits for one message, so it suits one call at a time: the next message
        // read must carry the id just sent. A test with several calls under way uses the page
        // directly.
        int id = ++next_id;
        page->send(Json{{"id", id}, {"cmd", command}, {"args", args}});
        auto answer = page->read();
        // A missing answer becomes an error value that equals no expected reply, so the test fails
        // with a readable comparison instead of reading an empty optional.
        if (!answer) return Json{{"err", "<no answer>"}};
        EXPECT_EQ((*answer)["id"], id);
        // Without the id, the answer compares equal to the plain objects built by err() and ok().
        answer->erase("id");
        return *answer;
    }
    static Json err(const std::string& text) { return Json{{"err", text}}; }
    static Json ok(const Json& value) { return Json{{"ok", value}}; }

    test::TempDir dir;
    std::shared_ptr<shell::HeadlessApp> app;
    std::thread loop;
    // More than one thread is required: the concurrency test blocks one body and expects a second
    // one to finish meanwhile.
    asio::thread_pool workers{4};
    std::unique_ptr<PageClient> page;
    int next_id = 0;
};

TEST_F(Dispatch, NamesAreMatchedExactly) {
    CommandBodies bodies;
    // A body is present for the right name, so a refusal can come only from the spelling and not
    // from a command without a body.
    bodies.get_projects = [](const db::DbPool&) -> Result<Json> { return Json::array(); };
    serve(std::move(bodies));
    // Near misses in case, trailing space and trailing underscore, and the empty name. The name is
    // echoed as sent, so the empty one leaves two spaces between command and not found.
    for (const char* name : {"Get_projects", "get_projects ", "get_project_", "GET_PROJECTS", ""})
        EXPECT_EQ(call(name), err(fmt::format("command {} not found", name))) << name;
}

// A refused argument is answered with the argument-error text and the body does not run.
TEST_F(Dispatch, RefusedArgumentsNameTheFirstBadKeyAndKeepTheBodyFromRunning) {
    // Atomic because bodies of asynchronous commands run on worker threads while the test thread
    // reads the count.
    std::atomic<int> ran{0};
    // Taking any arguments lets one lambda fill bodies of quite different signatures.
    auto count = [&ran](auto&&...) -> Result<Json> {
        ++ran;
        return Json(nullptr);
    };
    CommandBodies b;
    b.wt_is_dir = count;
    b.wt_get_sftp_readdir = count;
    b.wt_read_file_as_text = count;
    b.wt_get_past_commit_info_list = count;
    b.wt_get_past_commit_info_list_every_other = count;
    b.get_project = count;
    b.update_project = count;
    b.register_project = count;
    b.delete_project_ignore_rule = count;
    b.get_duplicate_code_notification_history_json_list = count;
    b.start_project_analysis = count;
    serve(std::move(b));

    const Json local_project = test::local_registration("/p", "Git");
    // Works on a copy of a registration and changes one key, so that key alone can be the cause of
    // a refusal and the base stays usable for the next case.
    auto with = [&](const char* key, Json value) {
        Json j = local_project;
        j[key] = std::move(value);
        return j;
    };
    Json without_password = local_project;
    without_password.erase("sshPassword");
    const Json sftp = {{"host", "h"}, {"port", "22"}};  // username missing after it

    // The rows reach each argument shape through a real command: missing keys, wrong types,
    // numbers one past a limit, enum names and list elements. The numbers travel as JSON, and 2.0
    // must still be seen as floating point at the far end. The encoding is given by variant name,
    // so Utf8 is known and utf8 is not.
    struct Case {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"wt_is_dir", Json::object(),
         "invalid args `fullpath` for command `wt_is_dir`: command wt_is_dir missing required key "
         "fullpath"},
        {"wt_get_sftp_readdir", sftp,
         R"(invalid args `port` for command `wt_get_sftp_readdir`: invalid type: string "22", expected an unsigned 32-bit integer)"},
        {"wt_read_file_as_text",
         {{"fullpath", "/f"}, {"charEncoding", "utf8"}, {"returnEmptyIfError", nullptr}},
         "invalid args `returnEmptyIfError` for command `wt_read_file_as_text`: invalid type: "
         "null, expected a boolean"},
        {"wt_get_past_commit_info_list",
         {{"repoPath", "/r"}, {"retroSpanDays", 2.0}},
         "invalid args `retroSpanDays` for command `wt_get_past_commit_info_list`: invalid type: "
         "floating point `2.0`, expected an unsigned 64-bit integer"},
        {"wt_get_past_commit_info_list_every_other",
         {{"repoPath", "/r"}, {"daysToRetro", 2147483648LL}, {"cntToRetro", 1}},
         "invalid args `daysToRetro` for command `wt_get_past_commit_info_list_every_other`: "
         "invalid value: integer `2147483648`, expected a signed 32-bit integer"},
        {"get_project", Json::object(),
         "invalid args `id` for command `get_project`: command get_project missing required key "
         "id"},
        {"get_project",
         {{"id", "5"}},
         R"(invalid args `id` for command `get_project`: invalid type: string "5", expected a signed 64-bit integer)"},
        {"get_project",
         {{"id", 5.0}},
         "invalid args `id` for command `get_project`: invalid type: floating point `5.0`, "
         "expected a signed 64-bit integer"},
        {"update_project",
         {{"id", 1},
          {"name", "n"},
          {"encoding", "utf8"},
          {"ignoreRules", Json::array()},
          {"languages", ""}},
         "invalid args `encoding` for command `update_project`: unknown variant `utf8`, expected "
         "one of `Utf8`, `Sjis`, `Eucjp`, `Utf16LE`, `Utf16BE`, `Autonkf`"},
        {"register_project", without_password,
         "invalid args `sshPassword` for command `register_project`: command register_project "
         "missing required key sshPassword"},
        {"register_project", with("sshPort", -1),
         "invalid args `sshPort` for command `register_project`: invalid value: integer `-1`, "
         "expected an unsigned 32-bit integer"},
        {"register_project", with("sshPort", 4294967296LL),
         "invalid args `sshPort` for command `register_project`: invalid value: integer "
         "`4294967296`, expected an unsigned 32-bit integer"},
        {"delete_project_ignore_rule",
         {{"ignoreRuleIds", {1, "2"}}},
         R"(invalid args `ignoreRuleIds` for command `delete_project_ignore_rule`: invalid type: string "2", expected a signed 64-bit integer at index 1)"},
        {"get_duplicate_code_notification_history_json_list",
         {{"historyIdList", {2147483648LL}}},
         "invalid args `historyIdList` for command "
         "`get_duplicate_code_notification_history_json_list`: invalid value: integer "
         "`2147483648`, expected a signed 32-bit integer at index 0"},
        {"start_project_analysis",
         {{"projectId", 1}, {"retroSpanDays", "9999999"}},
         R"(invalid args `retroSpanDays` for command `start_project_analysis`: invalid type: string "9999999", expected an unsigned 32-bit integer)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), err(c.error)) << c.command;
    // One check after all the rows is enough: the count can only rise, so 0 here means that none
    // of the refused calls reached a body.
    EXPECT_EQ(ran.load(), 0);

    // The same commands with acceptable values do reach their bodies.
    EXPECT_EQ(call("register_project", with("sshPort", 65536)), ok(nullptr));
    EXPECT_EQ(call("delete_project_ignore_rule", {{"ignoreRuleIds", Json::array()}}), ok(nullptr));
    // Each of the two calls has already been answered, so its body has run and the count is
    // settled at 2.
    EXPECT_EQ(ran.load(), 2);
}

TEST_F(Dispatch, AbsentOptionalsAndUnusedKeysReachTheBody) {
    // Guards seen, which bodies fill from the event loop or a worker thread. The comparison at the
    // end takes no lock: every call() before it has waited for its answer, so no body is still
    // writing.
    std::mutex mu;
    std::vector<std::string> seen;
    auto note = [&](std::string s) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
    };
    // Writes an empty optional as a word, so that an argument left out cannot be mistaken for 0 or
    // false.
    auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("absent"); };
    CommandBodies b;
    // The window is not among the page's arguments. It is supplied by the dispatcher, and its
    // label main is the one the page attached to in serve().
    b.wt_run_vscode = [&](const InvokingWindow& w, const std::string& path,
                          std::optional<int64_t> line) -> Result<Json> {
        note(fmt::format("{} {} {}", w.label, path, opt(line)));
        return Json(nullptr);
    };
    // Window, application and pool come from the host; the id and the five optionals after it come
    // from the page. The recorded line therefore has seven parts: label, id and five values.
    b.start_project_analysis = [&](const InvokingWindow& w, shell::App& a, const db::DbPool&,
                                   int64_t id, std::optional<bool> ncc, std::optional<uint32_t> d,
                                   std::optional<uint32_t> c, std::optional<uint32_t> r,
                                   std::optional<bool> dosm) -> Result<Json> {
        note(fmt::format("{} {} {} {} {} {} {}", w.label, id, opt(ncc), opt(d), opt(c), opt(r),
                         opt(dosm)));
        return Json(nullptr);
    };
    b.upsert_duplicate_code_comment = [&](const db::DbPool&, int64_t id,
                                          const std::optional<std::string>& comment) {
        note(fmt::format("{} {}", id, opt(comment)));
        return Result<Json>(Json(nullptr));
    };
    b.get_projects = [&](const db::DbPool&) { return Result<Json>(Json::array()); };
    // This body fails on purpose. The reply expected below is still a null success, so the
    // command's error does not reach the page.
    b.wt_console_log = [](auto&&...) { return Result<Json>(Error("ignored")); };
    serve(std::move(b));

    // The three calls differ only in lineFrom: no key, null and 12. The first two must look the
    // same to the body.
    EXPECT_EQ(call("wt_run_vscode", {{"path", "/a.cpp"}}), ok(nullptr));
    EXPECT_EQ(call("wt_run_vscode", {{"path", "/a.cpp"}, {"lineFrom", nullptr}}), ok(nullptr));
    EXPECT_EQ(call("wt_run_vscode", {{"path", "/a.cpp"}, {"lineFrom", 12}}), ok(nullptr));
    // Only two of the six page arguments are sent, and one of them is null, so all five optionals
    // have to arrive as absent.
    EXPECT_EQ(call("start_project_analysis", {{"projectId", 4}, {"retroSpanDays", nullptr}}),
              ok(nullptr));
    EXPECT_EQ(call("upsert_duplicate_code_comment", {{"id", 3}}), ok(nullptr));
    EXPECT_EQ(call("upsert_duplicate_code_comment", {{"id", 3}, {"comment", nullptr}}),
              ok(nullptr));
    EXPECT_EQ(call("get_projects", {{"unrelated", 1}}), ok(Json::array()));
    EXPECT_EQ(call("wt_console_log", {{"level", "nonsense"}, {"message", "m"}}), ok(nullptr));
    // The calls were made one after another, so the order of the records is fixed even though the
    // bodies may run on different threads.
    EXPECT_EQ(seen, (std::vector<std::string>{"main /a.cpp absent", "main /a.cpp absent",
                                              "main /a.cpp 12",
                                              "main 4 absent absent absent "
                                              "absent absent",
                                              "3 absent", "3 absent"}));
}

// The same chained error is returned by three commands and must come out in three forms: the outer
// message alone, the outer message behind [Error], and a line naming the failed step followed by
// the whole chain of causes. The form belongs to the command, not to the error.
TEST_F(Dispatch, ErrorsBecomeTheirCommandsReplyText) {
    Error chained("inner cause");
    chained.context("outer message");
    CommandBodies b;
    b.wt_is_dir = [&](const std::string&) -> Result<Json> { return chained; };
    b.get_project = [&](const db::DbPool&, int64_t) -> Result<Json> { return chained; };
    // An error without a cause, whose text must pass through unchanged.
    b.wt_fetch = [&](const std::string&) -> Result<Json> {
        return Error("failed to fetch. error[refused]");
    };
    b.register_project = [&](auto&&...) -> Result<Json> { return chained; };
    serve(std::move(b));
    // A complete registration: each argument has to decode, or the reply would be an argument
    // error and the body's own error would not be seen. The authentication method uses the object
    // form of an enum value, the variant name as key with null under it.
    const Json project = {{"name", "p"},
                          {"targetType", "NotGit"},
                          {"sshHostAddress", ""},
                          {"sshPort", 0},
                          {"sshUsername", ""},
                          {"sshAuthMethod", {{"PrivateKey", nullptr}}},
                          {"sshPassword", ""},
                          {"sshPrivateKey", ""},
                          {"sshPrivateKeyPassword", ""},
                          {"sshRemoteDirPath", ""},
                          {"originalDirectoryPath", "/p"},
                          {"encoding", "Sjis"},
                          {"ignoreRules", {"*.log"}},
                          {"languages", "cpp"}};

    EXPECT_EQ(call("wt_is_dir", {{"fullpath", "/x"}}), err("outer message"));
    EXPECT_EQ(call("get_project", {{"id", 1}}), err("[Error] outer message"));
    EXPECT_EQ(call("wt_fetch", {{"url", "http://127.0.0.1:1/"}}),
              err("failed to fetch. error[refused]"));
    EXPECT_EQ(call("register_project", project),
              err("failed to register_project_impl. outer message\n\nCaused by:\n    inner cause"));
    // No body was given for these two commands. The name is known, so the text differs from the
    // one for an unknown command.
    EXPECT_EQ(call("get_projects"), err("command get_projects is not available yet"));
    EXPECT_EQ(call("wt_get_username"), err("command wt_get_username is not available yet"));
    // An unwired command still decodes its arguments first.
    EXPECT_EQ(call("wt_get_head_info"),
              err("invalid args `fullpath` for command `wt_get_head_info`: command "
                  "wt_get_head_info missing required key fullpath"));
}

// Asynchronous commands run off the event loop: a body that waits does not hold up other calls,
// and calls made together are each answered once, in the order their bodies end.
TEST_F(Dispatch, AsynchronousCallsRunBesideEachOtherAndTheEventLoop) {
    // The promise is the gate that holds back one body. If an assertion ends the test early,
    // destroying the promise also makes the future ready, so the blocked worker wakes and the join
    // in TearDown can return.
    std::promise<void> release;
    // A shared future, because the lambda holding it is stored as a command body and has to be
    // copyable, which a plain std::future is not.
    std::shared_future<void> released = release.get_future().share();
    CommandBodies b;
    b.get_project = [released](const db::DbPool&, int64_t id) -> Result<Json> {
        // Only the call with id 1 waits; id 2 runs the same body and must get past it on another
        // worker.
        if (id == 1) released.wait();
        return Json(id);
    };
    b.wt_entry_exists = [](const std::string&) -> Result<Json> { return Json(false); };
    serve(std::move(b));

    // Three requests are sent before any answer is read, with the one that blocks first. If calls
    // were handled strictly in turn, the other two would be stuck behind it.
    page->send(Json{{"id", 1}, {"cmd", "get_project"}, {"args", {{"id", 1}}}});
    page->send(Json{{"id", 2}, {"cmd", "get_project"}, {"args", {{"id", 2}}}});
    page->send(Json{{"id", 3}, {"cmd", "wt_entry_exists"}, {"args", {{"fullpath", "/none"}}}});
    // Keyed by id, because the answers to 2 and 3 may arrive in either order.
    std::map<int, Json> answers;
    // Exactly two answers are read, as the third cannot come before the release.
    for (int i = 0; i < 2; ++i) {
        auto a = page->read();
        ASSERT_TRUE(a);
        answers[(*a)["id"]] = *a;
    }
    EXPECT_EQ(answers.count(1), 0u);  // still waiting
    EXPECT_EQ(answers[2]["ok"], 2);
    EXPECT_EQ(answers[3]["ok"], false);
    // Opened only after the checks above; any earlier, the first call could have been answered
    // among them.
    release.set_value();
    auto last = page->read();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["id"], 1);
    EXPECT_EQ((*last)["ok"], 1);
    EXPECT_FALSE(page->read(std::chrono::milliseconds(50)));  // nothing answered twice
}

// The wrappers against a real database file: the pool comes from the application's shared state
// and a refused argument changes nothing.
TEST_F(Dispatch, WrappersReachARealDatabaseThroughTheSharedPool) {
    test::CacheDirScope cache;
    auto created = db::create_sqlite_pool(test::fast_pool_options());
    ASSERT_TRUE(created.ok()) << created.error().long_form();
    // The migrations must run before the first insert, since they create the tables the rest of
    // the test writes to.
    db::DbPool pool = std::move(created).value();
    ASSERT_TRUE(db::run_migrations(pool).ok());
    entities::NewProject p;
    p.name = "demo";
    p.original_directory_path = p.directory_path = "/work/demo";
    auto id = entities::project::create(pool, p);
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto rule = entities::project_ignore_rule::create(pool, *id, "*.log");
    ASSERT_TRUE(rule.ok());

    namespace project = entities::project;
    namespace rules = entities::project_ignore_rule;
    CommandBodies b;
    // None of these bodies captures the outer pool; the parameter of the same name is the one the
    // wrapper supplies. An answer with the stored project thus shows that the shared state
    // delivered the right database.
    b.get_projects = [](const db::DbPool& pool) -> Result<Json> {
        TW_ASSIGN_OR_RETURN(auto all, project::get_all(pool));
        Json out = Json::array();
        for (const auto& p : all) out.push_back(p.to_json());
        return out;
    };
    b.get_project = [](const db::DbPool& pool, int64_t id) -> Result<Json> {
        TW_ASSIGN_OR_RETURN(auto p, project::get_one(pool, id));
        return p.to_json();
    };
    b.update_project = [](const db::DbPool& pool, int64_t id, const std::string& name,
                          entities::ProjectEncodingEnum encoding, const std::vector<std::string>&,
                          const std::string& languages) -> Result<Json> {
        // Updates first and then reads the row again, so the reply shows what was stored and not
        // an echo of the arguments. If either step fails, the macro returns its error.
        TW_TRY(project::update(pool, id, name, encoding, languages));
        TW_ASSIGN_OR_RETURN(auto p, project::get_one(pool, id));
        return p.to_json();
    };
    b.delete_project_ignore_rule = [](const db::DbPool& pool,
                                      const std::vector<int64_t>& ids) -> Result<Json> {
        TW_TRY(rules::delete_by_ids(pool, ids));
        return Json(nullptr);
    };
    // The shared state gets a copy of the pool object, while the test keeps its own to look at the
    // database without going through a command.
    serve(std::move(b), pool);

    auto listed = call("get_projects");
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    EXPECT_EQ(listed["ok"][0]["name"], "demo");
    // One project was inserted, so an id 100 higher finds no row. The database's own message is
    // expected behind the prefix [Error].
    EXPECT_EQ(call("get_project", {{"id", *id + 100}}),
              err("[Error] no rows returned by a query that expected to return at least one row"));

    Json update = {{"id", *id},
                   {"name", "renamed"},
                   {"encoding", "utf8"},
                   {"ignoreRules", Json::array()},
                   {"languages", "rust"}};
    EXPECT_TRUE(call("update_project", update).contains("err"));
    // The refusal alone would not show that the row was left as it was; the old name does.
    EXPECT_EQ(project::get_one(pool, *id)->name, "demo");
    update["encoding"] = "Sjis";
    auto updated = call("update_project", update);
    EXPECT_EQ(updated["ok"]["name"], "renamed") << updated;
    // The two directions use different spellings: the argument takes the variant name Sjis, and
    // the project's JSON gives back the stored form sjis.
    EXPECT_EQ(updated["ok"]["encoding"], "sjis");

    // The list holds one valid id and one string. It is refused as a whole, so the valid id must
    // not be deleted either, and the rule is still counted below.
    EXPECT_TRUE(
        call("delete_project_ignore_rule", {{"ignoreRuleIds", {*rule, "x"}}}).contains("err"));
    EXPECT_EQ(rules::get_all_by_project_id(pool, *id)->size(), 1u);
    EXPECT_EQ(call("delete_project_ignore_rule", {{"ignoreRuleIds", {*rule}}}), ok(nullptr));
    EXPECT_EQ(rules::get_all_by_project_id(pool, *id)->size(), 0u);
    pool.close();
}

// The host tools that are wired answer through invoke_handler itself.
TEST_F(Dispatch, InstalledFileToolsAnswerThroughInvokeHandler) {
    serve({});
    // serve() is still needed for the pool and the attached page, but its handler with no bodies
    // is now replaced by the one built on the installed commands.
    app->set_command_handler(invoke_handler);
    std::string file = (dir / "out" / "a.txt").string();
    // The folder out does not exist yet. For the existence check that is an ordinary false, while
    // asking whether the path is a directory is an error.
    EXPECT_EQ(call("wt_entry_exists", {{"fullpath", file}}), ok(false));
    auto is_dir = call("wt_is_dir", {{"fullpath", file}});
    ASSERT_TRUE(is_dir.contains("err")) << is_dir;
    // Only the start of the text is compared, because what follows comes from the system's reason.
    EXPECT_EQ(is_dir["err"].get<std::string>().rfind("failed to check is dir " + file, 0), 0u);
    EXPECT_EQ(call("wt_create_dir", {{"dirFullpath", (dir / "out").string()}}), ok(nullptr));
    // The folder must have been created by the call before. The content has a letter outside
    // ASCII, so writing it and reading it back as utf8 also tests the encoding.
    EXPECT_EQ(call("wt_write_file", {{"fullpath", file}, {"content", "héllo"}}), ok(nullptr));
    EXPECT_EQ(call("wt_read_file_as_text",
                   {{"fullpath", file}, {"charEncoding", "utf8"}, {"returnEmptyIfError", false}}),
              ok("héllo"));
    // A command without arguments and without a body in this build, if any is left, says so.
    for (const auto& c : command_list(installed_command_bodies())) {
        // Only these two names are tried, and only while they have no body. They are called
        // without arguments; a command that wants some would answer with an argument error
        // instead.
        if (c.wired || (c.name != "update_marked" && c.name != "scheduled_project_analysis"))
            continue;
        std::string name(c.name);
        EXPECT_EQ(call(name), err("command " + name + " is not available yet"));
    }
}

// The host tools run on the event loop, the editor launcher's included (its wait is capped);
// only wt_fetch, which waits on a server, runs away from it and from the workers.
TEST(CommandTable, HoldsFiftySixCommandsEachInItsMode) {
    // An empty CommandBodies still gives the full list, since names and modes do not depend on the
    // bodies; only the wired flag does, and it must be false throughout.
    auto list = command_list(CommandBodies{});
    EXPECT_EQ(list.size(), 56u);
    std::map<CommandMode, size_t> modes;
    for (const auto& c : list) {
        EXPECT_FALSE(c.wired);
        ++modes[c.mode];
        bool host_tool = c.name.rfind("wt_", 0) == 0;
        // The check runs one way only: a synchronous command must be a host tool, but a host tool
        // need not be synchronous, as wt_fetch shows.
        if (c.mode == CommandMode::Sync) {
            EXPECT_TRUE(host_tool) << c.name;
        }
        if (c.mode == CommandMode::Outside) {
            EXPECT_EQ(c.name, "wt_fetch");
        }
    }
    EXPECT_EQ(modes[CommandMode::Sync], 26u);
    EXPECT_EQ(modes[CommandMode::Outside], 1u);
    // The two asynchronous modes are counted together, so moving a command from one to the other
    // leaves this test alone. The sums agree: 26 + 1 + 29 = 56.
    EXPECT_EQ(modes[CommandMode::Async] + modes[CommandMode::AsyncOwnThread], 29u);
}

// docs/commands.md lists every command with its state; it must follow the build.
TEST(CommandTable, TheDocumentedStateOfEachCommandMatchesTheBuild) {
    std::string doc =
        test::read_file(std::filesystem::path(TWINSCOPE_SOURCE_DIR) / "docs" / "commands.md");
    for (const auto& c : command_list(installed_command_bodies())) {
        // The backticks and the bars belong to the search text. They keep get_project from being
        // found in the row of get_projects.
        std::string row = fmt::format("| `{}` |", c.name);
        auto at = doc.find(row);
        ASSERT_NE(at, std::string::npos) << c.name << " is not documented";
        // Cuts out the rest of the row. If it is the last line and has no newline, find returns
        // npos and substr simply stops at the end of the text.
        std::string line = doc.substr(at, doc.find('\n', at) - at);
        std::string state = c.wired ? "| wired |" : "| not yet |";
        // The state has to be the last column, with nothing after its closing bar, not even a
        // space.
        EXPECT_TRUE(line.ends_with(state)) << c.name << " should be " << state;
    }
}

}  // namespace
}  // namespace tw::lib
