// The run's `in` folder through the real program: when it cannot be removed after a good import,
// the run fails after all, and what is mounted inside it is never emptied. The page hears the end
// of the import and then the failure, the history row keeps the failure, the command answers with
// it, and command-line mode ends with 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/sqlite.h"
#include "engine_page.h"
#include "mounted_folder.h"
#include "program.h"
#include "project_analysis_handler/pinned_file.h"
#include "registration_args.h"
#include "util/os_error.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

const std::string kPinnedText =
    "Could not delete feedback files : " + os_error_text(geteuid() == 0 ? EPERM : EACCES);

// The answer of the page's command, without its id.
Json call_on(Page& page, int& next_id, const std::string& cmd, const Json& args) {
    const int id = ++next_id;
    page.send(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
    Json answer = page.next([&](const Json& m) { return m.value("id", -1) == id; }, 60s)
                      .value_or(Json::object());
    answer.erase("id");
    return answer;
}

// The program in window mode with a main page, an engine page and a git project registered.
class InFolderRemoval : public ::testing::Test {
  protected:
    void start_with_a_project() {
        program.emplace(box, std::vector<std::string>{});
        main.emplace(box.socket());
        ASSERT_TRUE(main->connected()) << program->err();
        ASSERT_EQ(main->attach("main").value("attached", ""), "main") << program->err();
        engine.emplace(box.socket());
        ASSERT_TRUE(engine->attached());
        const fs::path repo = box.root() / "repo";
        git_repo_with(repo, {{"a.c", "int a;\n"}});
        id = call("register_project", local_registration(repo.string(), "Git", Json::array(), "cf"))
                 .value("ok", int64_t{-1});
    }
    Json call(const std::string& cmd, const Json& args) {
        return call_on(*main, next_id, cmd, args);
    }

    Sandbox box;
    std::optional<Program> program;
    std::optional<Page> main;
    std::optional<EnginePage> engine;
    int next_id = 0;
    int64_t id = -1;
};

// A good result, written after a file in the run's `in` folder was pinned there.
EngineScript pinning_script(std::optional<PinnedFile>& pin) {
    EngineScript script;
    script.output = [&pin](const EngineRun& run) {
        pin.emplace(fs::path(run.env.value("indir", "")) / "pinned");
        return analyzed_output(run, {EngineGroup{.number = 2}});
    };
    return script;
}

TEST_F(InFolderRemoval, AFolderThatStaysFailsTheRunAfterItsImportWasAnnounced) {
    ASSERT_NO_FATAL_FAILURE(start_with_a_project());
    std::optional<PinnedFile> pin;
    auto played = std::async(std::launch::async,
                             [&, script = pinning_script(pin)] { return engine->play(script); });
    Json answer = call("start_project_analysis", {{"projectId", id}});
    EngineRun run = played.get();
    ASSERT_FALSE(run.failure) << *run.failure;
    if (!pin->pinned()) GTEST_SKIP() << "this file system cannot keep a file from removal";
    pin.reset();

    EXPECT_EQ(answer, (Json{{"err", "[Error] " + kPinnedText}})) << box.log();
    std::vector<Json> ends;
    for (const Json& m : main->seen())
        if (m.value("event", "").starts_with("finishAnalysis")) ends.push_back(m);
    ASSERT_EQ(ends.size(), 2u) << box.log();
    EXPECT_EQ(ends[0]["event"], "finishAnalysisOnSuccess");
    EXPECT_EQ(ends[1]["event"], "finishAnalysisOnError");
    EXPECT_EQ(ends[1]["payload"], kPinnedText);
    Json histories = call("get_project_analysis_histories", {{"projectId", id}});
    ASSERT_EQ(histories.value("ok", Json::array()).size(), 1u) << histories;
    EXPECT_EQ(histories["ok"][0]["status"], "error");
    EXPECT_EQ(histories["ok"][0]["error_code"], "F-901");
    EXPECT_EQ(histories["ok"][0]["error_message"], kPinnedText);
}

// A folder of the user's mounted inside the run's `in` folder: the removal leaves what is mounted
// whole and the run fails as for anything else that stays; so does the emptying of `tmp` at the
// next run.
TEST_F(InFolderRemoval, AMountedFolderInsideKeepsItsFilesAndFailsTheRun) {
    const fs::path users = box.root() / "users-folder";
    for (const char* name : {"one.c", "two.c", "three.c"}) write_file(users / name, "int x;\n");
    ASSERT_NO_FATAL_FAILURE(start_with_a_project());

    std::optional<MountedFolder> mount;
    EngineScript script;
    script.output = [&](const EngineRun& run) {
        mount.emplace(users, fs::path(run.env.value("indir", "")) / "deleted" / "mounted");
        return analyzed_output(run, {EngineGroup{.number = 2}});
    };
    auto played = std::async(std::launch::async, [&] { return engine->play(script); });
    Json answer = call("start_project_analysis", {{"projectId", id}});
    EngineRun run = played.get();
    ASSERT_FALSE(run.failure) << *run.failure;
    if (!mount->mounted()) GTEST_SKIP() << "a folder cannot be mounted here: " << mount->why();

    const std::string busy = "Could not delete feedback files : " + os_error_text(EBUSY);
    EXPECT_EQ(answer, (Json{{"err", "[Error] " + busy}})) << box.log();
    const std::vector<std::string> all = {"one.c", "three.c", "two.c"};
    EXPECT_EQ(names_in(users), all);
    Json histories = call("get_project_analysis_histories", {{"projectId", id}});
    ASSERT_EQ(histories.value("ok", Json::array()).size(), 1u) << histories;
    EXPECT_EQ(histories["ok"][0]["error_message"], busy);

    // The next run empties `tmp`, where the failed run's folder with the mount still lies.
    EngineScript plain;
    plain.output = [](const EngineRun& r) { return analyzed_output(r, {EngineGroup{}}); };
    played = std::async(std::launch::async, [&] { return engine->play(plain); });
    answer = call("start_project_analysis", {{"projectId", id}});
    run = played.get();
    ASSERT_FALSE(run.failure) << *run.failure;
    EXPECT_TRUE(answer.contains("ok")) << answer << box.log();
    EXPECT_TRUE(contains(box.log(), "failed to remove tmp directory. " + os_error_text(EBUSY)))
        << box.log();
    EXPECT_EQ(names_in(users), all);
}

TEST_F(InFolderRemoval, AFolderThatStaysEndsTheCommandLineRunWithOne) {
    const fs::path repo = box.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    Program run_once(box,
                     {"cli-analysis", "--target-path", repo.string(), "--copy-to-local-git", "0",
                      "--language", "cf", "--cli-output-dir-path", (box.root() / "out").string()},
                     "pinned");
    auto cli_engine = EnginePage::attach_when_ready(box.socket());
    ASSERT_TRUE(cli_engine) << run_once.out();
    std::optional<PinnedFile> pin;
    EngineRun run = cli_engine->play(pinning_script(pin));
    ASSERT_FALSE(run.failure) << *run.failure << run_once.out();
    const std::optional<int> code = run_once.wait(40s);
    if (!pin->pinned()) GTEST_SKIP() << "this file system cannot keep a file from removal";
    pin.reset();

    EXPECT_EQ(code, 1) << run_once.out();
    EXPECT_TRUE(contains(run_once.out(), kPinnedText)) << run_once.out();
    db::ConnectOptions options;
    options.path = box.db_file().string();
    auto connection = db::Connection::open(options);
    ASSERT_TRUE(connection.ok());
    auto rows = (*connection)
                    ->fetch_all<std::string>(
                        "SELECT status || ' ' || error_code || ' ' || error_message AS row FROM "
                        "project_analysis_histories",
                        {}, [](const db::Row& r) { return r.text("row"); });
    ASSERT_TRUE(rows.ok()) << rows.error().long_form();
    EXPECT_EQ(*rows, std::vector<std::string>{"error F-901 " + kPinnedText});
}

}  // namespace
}  // namespace tw::test
