// The real program in command-line mode: a bad output folder, a cache folder that cannot be made
// or locked, and a target that cannot be registered or has no folder name end with exit code 1
// before any engine is needed and leave the stored projects as they were; whole runs with a
// scripted engine attached to `analysis` choose, reuse or replace the project, write into the
// output folder and end with the run's exit code.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/database.h"
#include "database/migrations.h"
#include "engine_page.h"
#include "entities/duplicate_code.h"
#include "entities/project.h"
#include "entities/project_analysis_history.h"
#include "entities/project_ignore_rule.h"
#include "program.h"
#include "util/text_util.h"

namespace tw::test {
namespace {

// The sandbox's database, opened from the test while the program is not running.
class CacheStore {
  public:
    explicit CacheStore(const Sandbox& box) : CacheStore(box.cache()) {}
    // The database of another cache folder, such as the default one a start may fall back to.
    explicit CacheStore(const std::filesystem::path& cache)
        : cache_("TW_APP_CACHE_DIR", cache.string()) {
        auto pool = db::create_sqlite_pool();
        if (pool) pool_.emplace(std::move(pool).value());
        if (pool_ && !db::run_migrations(*pool_)) pool_.reset();
    }
    ~CacheStore() {
        if (pool_) pool_->close();
    }
    bool ok() const { return pool_.has_value(); }
    int64_t add(const std::string& folder) {
        entities::NewProject p;
        p.name = "mine";
        p.original_directory_path = p.directory_path = folder;
        p.languages = "java";
        return entities::project::create(*pool_, p).value();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& p : entities::project::get_all(*pool_).value())
            out.push_back(std::to_string(p.id) + ":" + p.name);
        return out;
    }
    std::vector<entities::Project> projects() { return entities::project::get_all(*pool_).value(); }
    std::vector<std::string> ignore_rules(int64_t project_id) {
        std::vector<std::string> out;
        for (const auto& r :
             entities::project_ignore_rule::get_all_by_project_id(*pool_, project_id).value())
            out.push_back(r.path);
        std::sort(out.begin(), out.end());
        return out;
    }
    // "status" or "status code" of each history row of the project, newest first.
    std::vector<std::string> histories(int64_t project_id) {
        std::vector<std::string> out;
        for (const auto& h :
             entities::project_analysis_history::get_all_since(*pool_, project_id).value())
            out.push_back(h.status + (h.error_code ? " " + *h.error_code : ""));
        return out;
    }
    std::vector<std::string> clones(int64_t project_id) {
        std::vector<std::string> out;
        for (const auto& c :
             entities::duplicate_code::get_latest_joined_list(*pool_, project_id).value())
            out.push_back(c.tw_id);
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    ScopedEnv cache_;
    std::optional<db::DbPool> pool_;
};

std::vector<std::string> cli(const std::filesystem::path& target, const std::filesystem::path& out,
                             const std::string& copy = "0",
                             const std::vector<std::string>& languages = {"cf", "java"}) {
    std::vector<std::string> args = {
        "cli-analysis", "--target-path", target.string(), "--copy-to-local-git",
        copy,           "--language"};
    args.insert(args.end(), languages.begin(), languages.end());
    args.insert(args.end(), {"--cli-output-dir-path", out.string()});
    return args;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(CliRun, AFileAsTheOutputFolderEndsWithOneBeforeAnythingIsTouched) {
    Sandbox box;
    write_file(box.root() / "taken", "x");
    std::vector<std::string> before;
    {
        CacheStore store(box);
        ASSERT_TRUE(store.ok());
        store.add("/somewhere");
        before = store.names();
    }
    Program program(box, cli(box.root(), box.root() / "taken"));
    EXPECT_EQ(program.wait(), 1);
    const std::string out = program.out();
    const std::string text = "failed to create output dir. [" +
                             (box.root() / "taken" / "twinscope-cli-output").string() +
                             "]. Not a directory (os error 20)";
    EXPECT_EQ(occurrences(out, "[ERROR][twinscope::util::cli_util]"), 2u) << out;
    EXPECT_EQ(occurrences(out, text), 2u) << out;
    EXPECT_TRUE(contains(out, "--------------------\nusage: Twinscope cli-analysis")) << out;
    EXPECT_FALSE(contains(out, "cli mode started."));
    CacheStore store(box);
    EXPECT_EQ(store.names(), before);
}

TEST(CliRun, AMissingTargetEndsWithOneAndKeepsTheStoredProjects) {
    Sandbox box;
    std::vector<std::string> before;
    {
        CacheStore store(box);
        ASSERT_TRUE(store.ok());
        store.add("/somewhere");
        store.add("/elsewhere");
        before = store.names();
    }
    Program program(box, cli(box.root() / "missing", box.root() / "out"));
    EXPECT_EQ(program.wait(), 1);
    const std::string out = program.out();
    EXPECT_TRUE(contains(out, "cli mode started.")) << out;
    EXPECT_TRUE(contains(out, "[ERROR][twinscope::util::cli_util]")) << out;
    EXPECT_TRUE(contains(out, "Failed to read directory")) << out;
    EXPECT_TRUE(std::filesystem::is_directory(box.root() / "out" / "twinscope-cli-output"));
    CacheStore store(box);
    EXPECT_EQ(store.names(), before);
}

namespace fs = std::filesystem;

// A TW_APP_CACHE_DIR that cannot be made (below a file), named directly or by the `.env` file of
// the cache folder it names: window mode falls back to the default cache folder and serves its
// projects; a command-line run, which would replace them, ends after the banner instead.
TEST(CliRun, ACacheFolderThatCannotBeMadeEndsTheRunBeforeTheDefaultStore) {
    struct Case {
        const char* what;
        bool through_env_file;
    };
    for (const Case& c : {Case{"the variable", false}, Case{"the cache folder's .env", true}}) {
        Sandbox box;
        write_file(box.root() / "a-file", "");
        const fs::path unmade = box.root() / "a-file" / "cache";
        std::string variable = "TW_APP_CACHE_DIR=" + unmade.string();
        if (c.through_env_file) {
            write_file(box.cache() / ".env", variable + "\n");
            variable = "TW_APP_CACHE_DIR=" + box.cache().string();
        }
        const fs::path fallback = box.root() / "xdg-cache" / "com.twinscope.app";
        std::vector<std::string> before;
        {
            CacheStore store(fallback);
            ASSERT_TRUE(store.ok());
            store.add("/project-a");
            store.add("/project-b");
            before = store.names();
        }
        const fs::path repo = box.root() / "repo";
        git_repo_with(repo, {{"a.c", "int a;\n"}});
        const std::string stars(50, '*');
        const std::string banner =
            stars + "\n" + stars + "\n" + stars + "\nTW_APP_CACHE_DIR(=" + unmade.string() +
            ") is set but failed to create dir\n" + stars + "\n" + stars + "\n" + stars + "\n";

        Program run(box, cli(repo, box.root() / "out"), "cli", {variable});
        EXPECT_EQ(run.wait(), 1) << c.what << "\n" << run.out();
        const std::string out = run.out();
        EXPECT_TRUE(contains(out, banner)) << c.what << "\n" << out;
        EXPECT_FALSE(contains(out, "cli mode started.")) << c.what;
        EXPECT_EQ(CacheStore(fallback).names(), before) << c.what;

        Program window(box, {"--autostart"}, "window", {variable});
        Page page(box.socket());
        ASSERT_TRUE(page.connected()) << c.what << "\n" << window.out();
        ASSERT_EQ(page.attach("main")["attached"], "main");
        page.send(Json{{"id", 1}, {"cmd", "get_projects"}});
        auto projects = page.next([](const Json& m) { return m.value("id", 0) == 1; });
        ASSERT_TRUE(projects) << c.what;
        std::vector<std::string> served;
        for (const Json& p : (*projects)["ok"])
            served.push_back(std::to_string(p.value("id", 0)) + ":" + p.value("name", ""));
        EXPECT_EQ(served, before) << c.what;
        EXPECT_TRUE(contains(window.out(), banner)) << c.what;
        page.send(Json{{"tray", "quit"}});
        EXPECT_EQ(window.wait(), 0) << c.what;
    }
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

EngineGroup numbered_group(int number) {
    EngineGroup g;
    g.number = number;
    return g;
}

// A command-line run with new results: the group files and filelist.json in the run's `out`,
// and each group again with the summary in the command-line output folder.
std::vector<EngineFile> cli_output(const EngineRun& run, const std::vector<EngineGroup>& groups) {
    std::vector<EngineFile> files = analyzed_output(run, groups);
    const std::string out = run.env.value("cliOutputDirPath", "");
    for (const EngineGroup& g : groups)
        files.push_back({join_outdir(out, group_file_name(kEngineStartedLocal, g.number)),
                         group_file_json(g, kEngineStartedAtMsec, run.commit_hash)});
    OrderedJson summary = {{"version", "1.0.0"},
                           {"runId", fmt::format("{}-{}", run.env.value("dbProjectId", 0),
                                                 run.env.value("dbHistoryId", 0))},
                           {"userId", "tester"},
                           {"startTime", "2024-03-05T05:07:09.042Z"},
                           {"endTime", "2024-03-05T05:07:10.042Z"},
                           {"duplicateFound", groups.size()},
                           {"filesHavingDuplicate", 2}};
    files.push_back(
        {join_outdir(out, std::string(kEngineStartedLocal) + "-summary.json"), summary.dump(4)});
    return files;
}

EngineScript unchanged_commit() {
    EngineScript script;
    script.output = [](const EngineRun& run) { return status_output(run, "commitHashNotChanged"); };
    return script;
}

struct CliOutcome {
    std::optional<int> code;
    EngineRun run;
    std::string out;  // the program's standard output (its log)
};

// One command-line start with the engine played by `script` in its analysis window.
CliOutcome run_cli(const Sandbox& box, const std::vector<std::string>& args,
                   const EngineScript& script, const std::string& name,
                   const std::function<void(EnginePage&)>& after = {}) {
    Program program(box, args, name);
    CliOutcome outcome;
    auto engine = EnginePage::attach_when_ready(box.socket());
    if (engine) {
        outcome.run = engine->play(script);
        if (after) after(*engine);
    } else {
        outcome.run.failure = "the analysis window could not be attached";
    }
    outcome.code = program.wait(40s);
    outcome.out = program.out();
    return outcome;
}

// A command-line start that fails before the database step (a cache folder that cannot be made,
// the cache folder's lock that cannot be taken) shows no dialog: it says why on standard error,
// where it is read before logging starts, and ends with exit code 1.
TEST(CliRun, AFailureBeforeTheDatabaseIsSaidOnStandardErrorWithoutADialog) {
    struct Case {
        const char* what;
        std::vector<std::string> changes;
        std::string reason;
    };
    Sandbox box;
    write_file(box.root() / "a-file", "");
    const fs::path unmade = box.root() / "a-file" / "below";
    fs::create_directories(box.cache() / "twinscope.lock");
    const Case cases[] = {
        {"cache folder",
         {"TW_APP_CACHE_DIR", "XDG_CACHE_HOME=" + unmade.string()},
         "failed to create the application folder " +
             quoted_path_text((unmade / "com.twinscope.app").native()) +
             ": Not a directory (os error 20)"},
        {"cache folder's lock", {}, (box.cache() / "twinscope.lock").string()},
    };
    for (const Case& c : cases) {
        Program run(box, missing_target_cli_args(box), "run", c.changes);
        EXPECT_EQ(run.wait(), 1) << c.what;
        const std::string err = run.err();
        EXPECT_TRUE(
            contains(err, "error while running the application: Application startup failed. "))
            << c.what << "\n"
            << err;
        EXPECT_TRUE(contains(err, c.reason)) << c.what << "\n" << err;
        EXPECT_FALSE(contains(err, "Error: Application startup failed")) << c.what << "\n" << err;
    }
}

TEST(CliRun, AGitProjectIsAnalysedThenReusedOrReplacedByTheOptions) {
    Sandbox box;
    const fs::path repo = box.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}, {"Main.java", "class Main {}\n"}});
    const fs::path out = box.root() / "out";
    const fs::path output = out / "twinscope-cli-output";

    // A new project, analysed with new results written into the output folder.
    EngineScript script;
    script.output = [](const EngineRun& run) { return cli_output(run, {numbered_group(4), numbered_group(5)}); };
    CliOutcome first = run_cli(box, cli(repo, out), script, "first");
    ASSERT_FALSE(first.run.failure) << *first.run.failure << first.out;
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_EQ(first.run.env.value("isCli", false), true);
    EXPECT_EQ(first.run.env.value("cliOutputDirPath", ""), output.string());
    EXPECT_EQ(first.run.env.value("target", ""), repo.string());
    const std::string stamp = kEngineStartedLocal;
    const std::set<std::string> written = {stamp + "-4-L.json", stamp + "-5-L.json",
                                           stamp + "-summary.json"};
    EXPECT_EQ(entries(output), written);
    int64_t id = 0;
    {
        CacheStore store(box);
        auto projects = store.projects();
        ASSERT_EQ(projects.size(), 1u);
        const entities::Project& p = projects[0];
        id = p.id;
        EXPECT_EQ(p.name, "Analyzed with CLI");
        EXPECT_EQ(p.original_directory_path, repo.string());
        EXPECT_EQ(p.languages, "cf,java");
        EXPECT_FALSE(p.copy_to_local_git);
        EXPECT_FALSE(p.is_ssh);
        EXPECT_EQ(
            store.ignore_rules(id),
            (std::vector<std::string>{"*3rdparty*", "*example*", "*proto*", "*sample*", "*test*",
                                      "dist", "node_modules", "vendor", "vendors"}));
        EXPECT_EQ(store.histories(id), std::vector<std::string>{"analyzed"});
        EXPECT_EQ(store.clones(id), (std::vector<std::string>{"4-L", "5-L"}));
    }

    // The same options, the languages in another order: the project is reused, the unchanged
    // commit is skipped, nothing lands in the output folder, and the exit code is 0.
    const std::vector<std::string> same[] = {cli(repo, out), cli(repo, out, "0", {"java", "cf"})};
    for (const auto& args : same) {
        CliOutcome again = run_cli(box, args, unchanged_commit(), "again");
        ASSERT_FALSE(again.run.failure) << *again.run.failure;
        EXPECT_EQ(again.code, 0) << again.out;
        EXPECT_EQ(again.run.env.value("dbProjectId", 0), id);
        EXPECT_EQ(entries(output), written);
        CacheStore store(box);
        EXPECT_EQ(store.names(),
                  std::vector<std::string>{std::to_string(id) + ":Analyzed with CLI"});
        EXPECT_EQ(store.histories(id), std::vector<std::string>{"analyzed"});
        EXPECT_EQ(store.clones(id), (std::vector<std::string>{"4-L", "5-L"}));
    }

    // The folder named relative to the working folder is another text: a new project that
    // stores it as given.
    CliOutcome relative = run_cli(box, cli("./repo", out), script, "relative");
    ASSERT_FALSE(relative.run.failure) << *relative.run.failure;
    EXPECT_EQ(relative.code, 0) << relative.out;
    {
        auto projects = CacheStore(box).projects();
        ASSERT_EQ(projects.size(), 1u);
        EXPECT_NE(projects[0].id, id);
        EXPECT_EQ(projects[0].original_directory_path, "./repo");
        EXPECT_EQ(projects[0].directory_path, "./repo");
        id = projects[0].id;
    }

    // A differing option replaces the project, its history and clones with it.
    script.output = [](const EngineRun& run) { return cli_output(run, {numbered_group(6)}); };
    CliOutcome replaced = run_cli(box, cli(repo, out, "0", {"cf"}), script, "replaced");
    ASSERT_FALSE(replaced.run.failure) << *replaced.run.failure;
    EXPECT_EQ(replaced.code, 0) << replaced.out;
    CacheStore store(box);
    auto projects = store.projects();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_NE(projects[0].id, id);
    EXPECT_EQ(projects[0].languages, "cf");
    EXPECT_EQ(store.histories(id), std::vector<std::string>{});
    EXPECT_EQ(store.clones(projects[0].id), std::vector<std::string>{"6-L"});
}

// A target analysed in place whose folder has no name could never be analysed, the project's
// cache folder being named after it: refused with the run's own error before the stored project,
// its history and its clones are replaced. The sandbox is a git repository, so each spelling
// names one.
TEST(CliRun, ATargetWithoutAFolderNameIsRefusedBeforeTheStoredProjectIsReplaced) {
    Sandbox box;
    git_init(box.root());
    const fs::path repo = box.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    const fs::path out = box.root() / "out";
    EngineScript script;
    script.output = [](const EngineRun& run) { return cli_output(run, {numbered_group(4), numbered_group(5)}); };
    CliOutcome first = run_cli(box, cli(repo, out), script, "first");
    ASSERT_FALSE(first.run.failure) << *first.run.failure << first.out;
    ASSERT_EQ(first.code, 0) << first.out;
    const auto stored = [&] {
        CacheStore store(box);
        std::vector<std::string> all = store.names();
        for (const auto& p : store.projects()) {
            for (const auto& h : store.histories(p.id)) all.push_back(h);
            for (const auto& c : store.clones(p.id)) all.push_back(c);
        }
        return all;
    };
    const std::vector<std::string> before = stored();
    ASSERT_EQ(before.size(), 4u);  // the project, its history row and its two clones

    for (const std::string& target :
         std::vector<std::string>{".", "./", "repo/..", (repo / "..").string()}) {
        Program program(box, cli(target, out), "nameless");
        EXPECT_EQ(program.wait(), 1) << target << "\n" << program.out();
        EXPECT_TRUE(contains(program.out(), "failed to get stem for \"" + target + "\""))
            << target << "\n"
            << program.out();
        EXPECT_EQ(stored(), before) << target;
    }
}

// A first command-line start on a new machine (an empty home folder, nothing set but PATH, HOME
// and LANG): the run says where it waits for its engine, the default socket, and an engine
// attached there then runs it to the end.
TEST(CliRun, AFirstStartOnAFreshMachineWaitsForItsEngineOnTheDefaultSocket) {
    Sandbox box(Setting::FreshMachine);
    const fs::path repo = box.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    Program program(box, cli(repo, box.root() / "out", "0", {"cf"}), "fresh");
    const std::string text =
        "no page is attached to the window `analysis`: the run waits for an engine page to "
        "attach to it on the page bridge at " +
        (box.home() / ".cache/com.twinscope.app/bridge.sock").string();
    ASSERT_TRUE(eventually([&] { return contains(program.out(), text); }, 20s))
        << program.out() << program.err();
    const std::string out = program.out();
    const size_t line_start = out.rfind('\n', out.find(text)) + 1;
    EXPECT_TRUE(contains(out.substr(line_start, out.find(text) - line_start), "[WARN]")) << out;
    EXPECT_EQ(occurrences(out, text), 1u);

    EnginePage engine(box.socket());
    ASSERT_TRUE(engine.attached());
    EngineScript script;
    script.output = [](const EngineRun& run) { return cli_output(run, {numbered_group(3)}); };
    EngineRun run = engine.play(script);
    ASSERT_FALSE(run.failure) << *run.failure << program.out();
    EXPECT_EQ(program.wait(40s), 0) << program.out();
    CacheStore store(box);
    auto projects = store.projects();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(store.clones(projects[0].id), std::vector<std::string>{"3-L"});
}

// A copy-to-local-git run analyses the snapshot repository, into which only the files of the
// languages outside the default ignore rules were copied.
TEST(CliRun, ACopiedFolderIsAnalysedFromItsSnapshotWithTheDefaultIgnoreRules) {
    Sandbox box;
    if (snapshot_disk_too_small(box.root()))
        GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
    const fs::path folder = box.root() / "plain";
    write_file(folder / "main.c", "int main() { return 0; }\n");
    write_file(folder / "lib" / "ok.c", "int ok;\n");
    write_file(folder / "node_modules" / "dep.c", "int dep;\n");
    write_file(folder / "vendor" / "v.c", "int v;\n");
    write_file(folder / "mytest.c", "int t;\n");
    write_file(folder / "examples" / "ex.c", "int ex;\n");

    EngineScript script;
    script.read_tree = true;
    script.output = [](const EngineRun& run) { return cli_output(run, {numbered_group(1)}); };
    CliOutcome outcome = run_cli(box, cli(folder, box.root() / "out", "1", {"cf"}), script, "copy");
    ASSERT_FALSE(outcome.run.failure) << *outcome.run.failure << outcome.out;
    EXPECT_EQ(outcome.code, 0) << outcome.out;

    const std::string target = outcome.run.env.value("target", "");
    EXPECT_EQ(target.rfind((box.cache() / "local-git").string() + "/", 0), 0u) << target;
    std::set<std::string> sources;
    for (const auto& [path, text] : outcome.run.tree)
        if (path.ends_with(".c")) sources.insert(path);
    EXPECT_EQ(sources, (std::set<std::string>{"lib/ok.c", "main.c"}));
    EXPECT_EQ(outcome.run.tree["main.c"], "int main() { return 0; }\n");
    CacheStore store(box);
    auto projects = store.projects();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_TRUE(projects[0].copy_to_local_git);
    EXPECT_EQ(projects[0].directory_path, target);
    EXPECT_EQ(store.clones(projects[0].id), std::vector<std::string>{"1-L"});
}

// The analysis window closed while the engine works: the run fails, and so does the process.
TEST(CliRun, TheAnalysisWindowClosedDuringTheRunEndsWithOne) {
    Sandbox box;
    const fs::path repo = box.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});

    EngineScript script;
    script.ending = EngineEnding::Silent;
    CliOutcome outcome =
        run_cli(box, cli(repo, box.root() / "out"), script, "closed", [](EnginePage& engine) {
            engine.client().send(Json{{"windowEvent", "closeRequested"}});
        });
    ASSERT_FALSE(outcome.run.failure) << *outcome.run.failure;
    EXPECT_EQ(outcome.code, 1) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "Analysis result was error : the analysis window was closed"))
        << outcome.out;
    CacheStore store(box);
    auto projects = store.projects();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(store.histories(projects[0].id), std::vector<std::string>{"error F-901"});
}

}  // namespace
}  // namespace tw::test
