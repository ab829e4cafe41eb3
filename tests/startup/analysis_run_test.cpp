// Whole analysis runs in window mode through the real program: a page of `main` registers and
// starts, a scripted engine attached to `analysis` plays the run, and the page sees the run's
// events and then its results through the query commands.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "engine_page.h"
#include "program.h"
#include "registration_args.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kRunEvents = {"startAnalysis",          "updateAnalysis",
                                          "notifyAnalysisProgress", "finishAnalysisOnSuccess",
                                          "finishAnalysisOnSkip",   "finishAnalysisOnError",
                                          "finishAnalysisOnStart"};

// The page of `main`: commands with their answers, and the run events it has seen so far.
class MainPage {
  public:
    explicit MainPage(const Sandbox& box) : page_(box.socket()) {}
    bool attach() { return page_.connected() && page_.attach("main").contains("attached"); }

    int64_t send(const std::string& cmd, const Json& args) {
        page_.send(Json{{"id", ++id_}, {"cmd", cmd}, {"args", args}});
        return id_;
    }
    // The answer ({"ok":…} or {"err":…}) of the command sent with `id`.
    Json answer(int64_t id, std::chrono::milliseconds timeout = 30s) {
        for (const Json& m : page_.seen())
            if (m.value("id", int64_t{-1}) == id) return m;
        auto m =
            page_.next([&](const Json& j) { return j.value("id", int64_t{-1}) == id; }, timeout);
        return m.value_or(Json{{"err", "no answer"}});
    }
    Json call(const std::string& cmd, const Json& args) { return answer(send(cmd, args)); }

    // The run events seen so far (name and payload), oldest first; a later call gives only
    // those that came after the previous one.
    std::vector<std::pair<std::string, Json>> run_events() {
        std::vector<std::pair<std::string, Json>> out;
        const auto& seen = page_.seen();
        for (; taken_ < seen.size(); ++taken_) {
            std::string name = seen[taken_].value("event", "");
            if (kRunEvents.count(name)) out.emplace_back(name, seen[taken_]["payload"]);
        }
        return out;
    }
    std::vector<std::string> names(const std::vector<std::pair<std::string, Json>>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.first);
        return out;
    }

  private:
    Page page_;
    int64_t id_ = 0;
    size_t taken_ = 0;
};

Json registration(const fs::path& folder, const std::string& target_type,
                  const Json& ignore_rules = Json::array()) {
    return local_registration(folder.string(), target_type, ignore_rules, "cf");
}

// A clone group; a modified one was changed on one side in this very analysis.
EngineGroup group(int number, bool modified = false) {
    EngineGroup g;
    g.number = number;
    if (modified) g.max_last_mod_at_msec = kEngineStartedAtMsec;
    return g;
}

// Whether a command's answer is a success with null.
bool ok_null(const Json& answer) {
    return answer.contains("ok") && answer["ok"].is_null();
}

std::vector<std::string> tw_ids(const Json& clones) {
    std::vector<std::string> out;
    for (const Json& c : clones) out.push_back(c.value("tw_id", ""));
    std::sort(out.begin(), out.end());
    return out;
}

class AnalysisRun : public ::testing::Test {
  protected:
    void SetUp() override {
        program_ = std::make_unique<Program>(box_, std::vector<std::string>{});
        main_ = std::make_unique<MainPage>(box_);
        ASSERT_TRUE(main_->attach()) << program_->err();
        engine_ = std::make_unique<EnginePage>(box_.socket());
        ASSERT_TRUE(engine_->attached());
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "log:\n" << box_.log();
    }

    // Starts the project's analysis and plays its engine with `script`; the command's answer.
    Json analyse(int64_t project_id, const EngineScript& script, EngineRun* played = nullptr) {
        auto engine = std::async(std::launch::async, [&] { return engine_->play(script); });
        Json answer = main_->call("start_project_analysis", {{"projectId", project_id}});
        EngineRun run = engine.get();
        EXPECT_FALSE(run.failure) << *run.failure;
        if (played) *played = std::move(run);
        return answer;
    }

    // A repository with one file in one commit.
    fs::path one_commit_repo() {
        const fs::path repo = box_.root() / "repo";
        git_repo_with(repo, {{"a.c", "int a;\n"}});
        return repo;
    }

    int64_t register_project(const Json& request) {
        Json answer = main_->call("register_project", request);
        EXPECT_TRUE(answer.contains("ok")) << answer;
        return answer.value("ok", int64_t{-1});
    }

    Sandbox box_;
    std::unique_ptr<Program> program_;
    std::unique_ptr<MainPage> main_;
    std::unique_ptr<EnginePage> engine_;
};

TEST_F(AnalysisRun, AGitProjectIsImportedAndAnUnchangedCommitIsSkipped) {
    const fs::path repo = box_.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}, {"src/b.c", "int b;\n"}});
    const int64_t id = register_project(registration(repo, "Git"));

    EngineScript script;
    script.read_tree = true;
    script.output = [](const EngineRun& run) {
        return analyzed_output(run, {group(17), group(18, /*modified=*/true)});
    };
    EngineRun run;
    Json answer = analyse(id, script, &run);
    EXPECT_TRUE(ok_null(answer)) << answer;

    // The engine analysed the repository itself, at its HEAD.
    EXPECT_EQ(run.env.value("target", ""), repo.string());
    EXPECT_EQ(run.env.value("isCli", true), false);
    EXPECT_EQ(run.commit_hash, git(repo, "rev-parse HEAD"));
    EXPECT_EQ(run.tree,
              (std::map<std::string, std::string>{{"a.c", "int a;\n"}, {"src/b.c", "int b;\n"}}));

    auto events = main_->run_events();
    ASSERT_EQ(main_->names(events), (std::vector<std::string>{"startAnalysis", "updateAnalysis",
                                                              "finishAnalysisOnSuccess"}));
    EXPECT_EQ(events[0].second, "");
    EXPECT_EQ(events[2].second,
              Json({{"analysis_status", "analyzed"}, {"mod_cnt", 1}, {"new_cnt", 0}}));

    Json clones = main_->call("get_project_duplicate_code_latest", {{"projectId", id}});
    EXPECT_EQ(tw_ids(clones["ok"]), (std::vector<std::string>{"17-L", "18-L"})) << clones;
    Json histories = main_->call("get_project_analysis_histories", {{"projectId", id}});
    ASSERT_EQ(histories["ok"].size(), 1u) << histories;
    const Json analysed = histories["ok"][0];
    EXPECT_EQ(analysed["id"], events[1].second);
    EXPECT_EQ(analysed["status"], "analyzed");

    // The run's `in` folder is gone; its `out` keeps what the engine wrote.
    const fs::path run_dir = fs::path(run.outdir()).parent_path();
    EXPECT_FALSE(fs::exists(run_dir / "in"));
    EXPECT_TRUE(fs::exists(run_dir / "out" / "filelist.json"));

    // Again with the commit unchanged: skipped, and the run leaves no history row behind.
    script.read_tree = false;
    script.output = [](const EngineRun& r) { return status_output(r, "commitHashNotChanged"); };
    answer = analyse(id, script);
    EXPECT_TRUE(ok_null(answer)) << answer;
    events = main_->run_events();
    ASSERT_EQ(main_->names(events), (std::vector<std::string>{"startAnalysis", "updateAnalysis",
                                                              "finishAnalysisOnSkip"}));
    EXPECT_NE(events[1].second, analysed["id"]);
    EXPECT_EQ(events[2].second, "commitHashNotChanged");
    histories = main_->call("get_project_analysis_histories", {{"projectId", id}});
    ASSERT_EQ(histories["ok"].size(), 1u) << histories;
    EXPECT_EQ(histories["ok"][0]["id"], analysed["id"]);
    clones = main_->call("get_project_duplicate_code_latest", {{"projectId", id}});
    EXPECT_EQ(tw_ids(clones["ok"]), (std::vector<std::string>{"17-L", "18-L"}));
}

// A plain folder is copied into its snapshot repository first (the page hears of the copy twice)
// and the engine analyses that repository, which holds the files of the project's languages
// outside its ignore rules.
TEST_F(AnalysisRun, APlainFolderIsAnalysedFromItsSnapshotRepository) {
    if (snapshot_disk_too_small(box_.root()))
        GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
    const fs::path folder = box_.root() / "plain";
    write_file(folder / "main.c", "int main() { return 0; }\n");
    write_file(folder / "util" / "x.h", "int x;\n");
    write_file(folder / "node_modules" / "dep.c", "int dep;\n");
    write_file(folder / "notes.txt", "not a source file\n");
    const int64_t id = register_project(registration(folder, "NotGit", {"node_modules"}));

    EngineScript script;
    script.read_tree = true;
    script.output = [](const EngineRun& run) { return analyzed_output(run, {group(3)}); };
    EngineRun run;
    Json answer = analyse(id, script, &run);
    EXPECT_TRUE(ok_null(answer)) << answer;

    const std::string target = run.env.value("target", "");
    EXPECT_TRUE(target.rfind((box_.cache() / "local-git").string() + "/", 0) == 0) << target;
    EXPECT_EQ(run.env.value("originalTargetPath", ""), folder.string());
    EXPECT_EQ(run.tree.at("main.c"), "int main() { return 0; }\n");
    EXPECT_EQ(run.tree.at("util/x.h"), "int x;\n");
    EXPECT_EQ(run.tree.count("node_modules/dep.c"), 0u);
    EXPECT_EQ(run.tree.count("notes.txt"), 0u);
    EXPECT_FALSE(fs::exists(folder / ".git"));

    // The copy is announced before and after; in between, each copied folder.
    const Json copying = {{"id", "app.progress_status_title.copying_all_files_to_git"}};
    auto events = main_->run_events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front().first, "startAnalysis");
    EXPECT_EQ(events[1].first, "updateAnalysis");
    EXPECT_EQ(events[2], std::make_pair(std::string("notifyAnalysisProgress"), copying));
    EXPECT_EQ(events[events.size() - 2],
              std::make_pair(std::string("notifyAnalysisProgress"), copying));
    EXPECT_EQ(events.back().first, "finishAnalysisOnSuccess");
    for (size_t i = 3; i + 2 < events.size(); ++i) {
        const std::string text = events[i].second.value("id", "");
        EXPECT_EQ(events[i].first, "notifyAnalysisProgress");
        EXPECT_EQ(text.rfind("total file size copied is ", 0), 0u) << text;
        EXPECT_FALSE(contains(text, "node_modules")) << text;
    }
    Json clones = main_->call("get_project_duplicate_code_latest", {{"projectId", id}});
    EXPECT_EQ(tw_ids(clones["ok"]), (std::vector<std::string>{"3-L"})) << clones;
}

// Two starts at the same moment: one run reaches the engine, the other is refused with the
// run's own text, and the page hears of both.
TEST_F(AnalysisRun, OfTwoStartsAtOnceOneRunsAndTheOtherIsRefused) {
    const int64_t id = register_project(registration(one_commit_repo(), "Git"));

    EngineScript script;
    script.output = [](const EngineRun& run) { return analyzed_output(run, {group(1)}); };
    auto engine = std::async(std::launch::async, [&] { return engine_->play(script); });
    const int64_t first = main_->send("start_project_analysis", {{"projectId", id}});
    const int64_t second = main_->send("start_project_analysis", {{"projectId", id}});
    const Json answers[] = {main_->answer(first), main_->answer(second)};
    EngineRun run = engine.get();
    EXPECT_FALSE(run.failure) << *run.failure;

    const std::string refused = "[Error] Canceled due to exist other analying history.";
    EXPECT_EQ(ok_null(answers[0]) + ok_null(answers[1]), 1) << answers[0] << answers[1];
    const Json& failed = ok_null(answers[0]) ? answers[1] : answers[0];
    EXPECT_EQ(failed.value("err", ""), refused) << failed;

    std::multiset<std::string> seen;
    for (const auto& [name, payload] : main_->run_events()) {
        seen.insert(name);
        if (name == "finishAnalysisOnError") {
            EXPECT_EQ(payload, "Canceled due to exist other analying history.");
        }
    }
    EXPECT_EQ(seen,
              (std::multiset<std::string>{"startAnalysis", "startAnalysis", "updateAnalysis",
                                          "finishAnalysisOnError", "finishAnalysisOnSuccess"}));
    Json histories = main_->call("get_project_analysis_histories", {{"projectId", id}});
    ASSERT_EQ(histories["ok"].size(), 1u) << histories;
    EXPECT_EQ(histories["ok"][0]["status"], "analyzed");
}

// An engine that gives up: the command answers with the run's text, the page hears it, and the
// run's history row keeps it.
TEST_F(AnalysisRun, AnEngineThatGivesUpFailsTheRun) {
    const int64_t id = register_project(registration(one_commit_repo(), "Git"));

    EngineScript script;
    script.ending = EngineEnding::Abort;
    script.message = "lexer crashed";
    EngineRun run;
    Json answer = analyse(id, script, &run);
    const std::string text = "Analysis result was error : lexer crashed";
    EXPECT_EQ(answer.value("err", ""), "[Error] " + text) << answer;
    auto events = main_->run_events();
    ASSERT_EQ(main_->names(events), (std::vector<std::string>{"startAnalysis", "updateAnalysis",
                                                              "finishAnalysisOnError"}));
    EXPECT_EQ(events[2].second, text);
    Json histories = main_->call("get_project_analysis_histories", {{"projectId", id}});
    ASSERT_EQ(histories["ok"].size(), 1u) << histories;
    EXPECT_EQ(histories["ok"][0]["status"], "error");
    EXPECT_EQ(histories["ok"][0]["error_code"], "F-901");
    EXPECT_EQ(histories["ok"][0]["error_message"], text);
    EXPECT_FALSE(fs::exists(fs::path(run.outdir()).parent_path() / "in"));
}

// Start times are whole seconds, so two quick runs share one: the run started later is the
// newer in every answer that picks or orders by time, and across seconds the time still decides.
TEST_F(AnalysisRun, OfRunsStartedInOneSecondTheLaterIsTheNewer) {
    const int64_t id = register_project(registration(one_commit_repo(), "Git"));
    // Two imported runs; their file lists differ in their counts of groups.
    for (const std::vector<EngineGroup>& groups :
         {std::vector<EngineGroup>{group(1)}, std::vector<EngineGroup>{group(1), group(2)}}) {
        EngineScript script;
        script.output = [&groups](const EngineRun& run) { return analyzed_output(run, groups); };
        ASSERT_TRUE(ok_null(analyse(id, script)));
    }
    // However long the runs took, they share the first one's start second; a row another tool
    // wrote last (the highest id) started the second before.
    run_sql(box_,
            "UPDATE project_analysis_histories SET start_at = (SELECT MIN(start_at) FROM "
            "project_analysis_histories)");
    run_sql(box_,
            "INSERT INTO project_analysis_histories (id, created_at, updated_at, start_at, "
            "analyzed_at, project_id, status, log_filepath, version) SELECT 900, s, s, s, s, ?, "
            "'error', '', '1.0.0' FROM (SELECT datetime(MIN(start_at), '-1 second') AS s FROM "
            "project_analysis_histories)",
            {id});

    Json rows = main_->call("get_project_analysis_histories", {{"projectId", id}})["ok"];
    ASSERT_EQ(rows.size(), 3u) << rows;
    std::vector<Json> runs;
    for (const Json& row : rows)
        if (row["id"] != 900) runs.push_back(row);
    ASSERT_EQ(runs.size(), 2u) << rows;
    if (runs[0]["id"] > runs[1]["id"]) std::swap(runs[0], runs[1]);
    const Json older = runs[0], newer = runs[1];  // in the order the runs made them
    EXPECT_EQ(newer["start_at"], older["start_at"]);
    EXPECT_EQ(rows, (Json{newer, older, rows[2]}));
    EXPECT_EQ(rows[2]["id"], 900) << rows;
    // Both imports took the engine's end time, to the millisecond.
    EXPECT_EQ(newer["analyzed_at"], older["analyzed_at"]);

    EXPECT_EQ(main_->call("get_project_latest_analysis_history", {{"projectId", id}})["ok"], newer);
    EXPECT_EQ(main_->call("get_project_analyzed_analysis_history", {{"projectId", id}})["ok"],
              newer);
    const Json list = main_->call("get_filelist_json", {{"projectId", id}});
    const auto stored = [&](const Json& row) {
        return main_->call("get_project_analysis_history_filelist_json",
                           {{"projectAnalysisHistoryId", row["id"]}})["ok"];
    };
    EXPECT_NE(stored(newer), stored(older));
    EXPECT_EQ(list["ok"], stored(newer));

    // The day export lists the newer run's log first.
    const fs::path zip = box_.root() / "day.zip";
    ASSERT_TRUE(
        ok_null(main_->call("download_day_analysis_histories",
                            {{"projectId", id},
                             {"date", newer["analyzed_at"].get<std::string>().substr(0, 10)},
                             {"outPath", zip.string()}})));
    const std::string names = run_shell(
                                  "python3 -c 'import sys, zipfile; "
                                  "[print(n) for n in zipfile.ZipFile(sys.argv[1]).namelist()]' '" +
                                  zip.string() + "'")
                                  .output;
    const auto log_name = [](const Json& row) {
        return fs::path(row["log_filepath"].get<std::string>()).filename().string();
    };
    const size_t at_newer = names.find(log_name(newer)), at_older = names.find(log_name(older));
    ASSERT_NE(at_older, std::string::npos) << names;
    EXPECT_LT(at_newer, at_older) << names;
}

}  // namespace
}  // namespace tw::test
