// The snapshot folder of a copied project is emptied and filled again before each run, but only
// where the file system leads its stored path: into the cache folder's `local-git`, under the
// name registration gives it. A cache folder configured with "..", or a `local-git` that is a
// link, serves its projects; a stored path that leads anywhere else fails the run and leaves that
// folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/sqlite.h"
#include "engine_page.h"
#include "registration_args.h"
#include "running.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

class SnapshotGuard : public Running {
  protected:
    void SetUp() override {
        if (snapshot_disk_too_small(box_.root()))
            GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
        folder_ = box_.root() / "plain";
        write_file(folder_ / "a.c", "int a;\n");
    }

    // Registers `folder_` as a copied project; its id and stored snapshot folder.
    std::pair<int64_t, std::string> register_copied() {
        Json answer = call("register_project",
                           local_registration(folder_.string(), "NotGit", Json::array(), "cf"));
        EXPECT_TRUE(answer.contains("ok")) << answer;
        const int64_t id = answer.value("ok", int64_t{-1});
        return {id, call("get_project", {{"id", id}})["ok"].value("directory_path", "")};
    }

    // Starts the project's analysis with an engine that reads the commit and reports it
    // unchanged; the command's answer and the tree the engine read.
    std::pair<Json, EngineRun> analyse(int64_t id, std::chrono::milliseconds wait_for_route) {
        if (!engine_) engine_ = std::make_unique<EnginePage>(box_.socket());
        EXPECT_TRUE(engine_->attached());
        EngineScript script;
        script.read_tree = true;
        script.output = [](const EngineRun& run) { return status_output(run, "repoNotModified"); };
        script.wait_for_route = wait_for_route;
        auto engine = std::async(std::launch::async, [&] { return engine_->play(script); });
        Json answer = call("start_project_analysis", {{"projectId", id}}, 60s);
        return {answer, engine.get()};
    }

    // Registering, running and running again a copied project work in the cache folder that
    // `changes` configure; `local_git` is where the snapshot folders then really lie.
    void copied_project_runs(const std::vector<std::string>& changes, const fs::path& local_git) {
        start(changes);
        auto [id, snapshot] = register_copied();
        ASSERT_TRUE(fs::is_directory(local_git / fs::path(snapshot).filename())) << snapshot;
        for (int run = 0; run < 2; ++run) {
            auto [answer, played] = analyse(id, 20s);
            ASSERT_EQ(answer, (Json{{"ok", nullptr}})) << run << program_->out();
            ASSERT_FALSE(played.failure) << *played.failure;
            EXPECT_EQ(played.tree.count("a.c"), 1u) << run;
        }
        EXPECT_TRUE(fs::is_directory(local_git / fs::path(snapshot).filename() / ".git"));
    }

    void sql(const std::string& statement, const db::Params& params = {}) {
        run_sql(box_, statement, params);
    }

    fs::path folder_;
    std::unique_ptr<EnginePage> engine_;
};

TEST_F(SnapshotGuard, ACacheFolderNamedWithDotDotServesItsCopiedProjects) {
    fs::create_directories(box_.root() / "elsewhere");
    const std::string configured = (box_.root() / "elsewhere" / ".." / "cache").string();
    copied_project_runs({"TW_APP_CACHE_DIR=" + configured}, box_.cache() / "local-git");
    // The cache folder is used as configured, not rewritten.
    Json projects = call("get_projects")["ok"];
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["directory_path"].get<std::string>().rfind(configured + "/local-git/", 0),
              0u)
        << projects[0];
}

TEST_F(SnapshotGuard, ALinkedLocalGitServesItsCopiedProjects) {
    const fs::path real = box_.root() / "snapshots";
    fs::create_directories(real);
    fs::create_directories(box_.cache());
    fs::create_directory_symlink(real, box_.cache() / "local-git");
    copied_project_runs({}, real);
}

// Stored paths that read as the snapshot folder but lead elsewhere: each run fails before its
// engine is reached, and the folder it would have emptied keeps its files and gets no `.git`.
TEST_F(SnapshotGuard, AStoredPathLeadingElsewhereIsRefusedAndNothingIsEmptied) {
    start();
    auto [id, snapshot_text] = register_copied();
    const fs::path snapshot = snapshot_text;
    const fs::path local_git = snapshot.parent_path();
    const fs::path other = box_.root() / "other";
    write_file(other / "precious.c", "int precious;\n");
    write_file(other / "x" / "precious.c", "int precious;\n");
    write_file(other / snapshot.filename() / "precious.c", "int precious;\n");
    fs::create_directory_symlink(other / "x", snapshot / "lnk");
    fs::create_directory_symlink(other / "x", local_git / "elsewhere");
    fs::create_directory_symlink(other / snapshot.filename(), local_git / "linked");

    struct Case {
        fs::path stored;
        fs::path led_to;  // the folder the file system reaches
    };
    const Case cases[] = {
        {snapshot / "lnk" / ".." / "x", other / "x"},
        {local_git / "elsewhere" / ".." / snapshot.filename(), other / snapshot.filename()},
        {local_git / "linked", other / snapshot.filename()},
        {local_git / "linked" / "", other / snapshot.filename()},
        {snapshot / "lnk", other / "x"},
    };
    for (const Case& c : cases) {
        sql("UPDATE projects SET directory_path = ? WHERE id = ?", {c.stored.string(), id});
        auto [answer, played] = analyse(id, 1s);
        EXPECT_TRUE(answer.contains("err")) << c.stored << answer;
        EXPECT_TRUE(contains(box_.log(), "refusing to empty \"" + c.stored.string() + "\""))
            << c.stored;
        EXPECT_FALSE(played.answer("wt_get_analysis_env")) << c.stored;
        EXPECT_EQ(read_file(c.led_to / "precious.c"), "int precious;\n") << c.stored;
        EXPECT_FALSE(fs::exists(c.led_to / ".git")) << c.stored;
        EXPECT_FALSE(fs::exists(c.led_to / "a.c")) << c.stored;
    }
    EXPECT_EQ(read_file(other / "precious.c"), "int precious;\n");
}

}  // namespace
}  // namespace tw::test
