// The analysis road of the running program against special files, links and path spellings
// that an unlucky user or a hostile engine page brings: FIFOs, devices and sockets named like
// source or result files, links behind trailing separators or "..", one folder spelled several
// ways, rows left "analyzing" by a run that could not end, and result files named outside the
// run's own folder. Nothing may block, and nothing outside what the program owns may be
// deleted, filled or read.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/sqlite.h"
#include "engine_page.h"
#include "mounted_folder.h"
#include "program.h"
#include "project_analysis_handler/workspace.h"
#include "registration_args.h"
#include "util/os_error.h"
#include "util/time_util.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The most a program of these tests may write to one file: a copy without bound dies here
// (SIGXFSZ) instead of filling the disk.
constexpr rlim_t kFileSizeLimit = rlim_t{256} << 20;

class AnalysisRoad : public ::testing::Test {
  protected:
    void start() {
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit bounded = old;
        bounded.rlim_cur = std::min(old.rlim_max, kFileSizeLimit);
        ::setrlimit(RLIMIT_FSIZE, &bounded);
        program_ = std::make_unique<Program>(box_, std::vector<std::string>{"--autostart"});
        ::setrlimit(RLIMIT_FSIZE, &old);
        page_ = std::make_unique<Page>(box_.socket());
        ASSERT_TRUE(page_->connected()) << program_->err();
        ASSERT_EQ(page_->attach("main").value("attached", ""), "main") << program_->err();
    }
    void stop() {
        page_.reset();
        program_.reset();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "log:\n" << box_.log();
    }

    // One call; {"ok": value} or {"err": text}, or null without an answer.
    Json call(const std::string& command, const Json& args = Json::object(),
              std::chrono::milliseconds timeout = 20s) {
        int id = ++next_id_;
        page_->send(Json{{"id", id}, {"cmd", command}, {"args", args}});
        auto answer = page_->next([&](const Json& m) { return m.value("id", -1) == id; }, timeout);
        if (!answer) return Json();
        answer->erase("id");
        return *answer;
    }
    static std::string err_text(const Json& answer) {
        return answer.contains("err") ? answer["err"].get<std::string>() : "<no error>";
    }
    // A history row's error message, or "" when it has none.
    static std::string error_message(const Json& row) {
        return row.is_object() && row["error_message"].is_string()
                   ? row["error_message"].get<std::string>()
                   : "";
    }

    int64_t register_project(const fs::path& folder, const std::string& type) {
        Json answer = call("register_project",
                           local_registration(folder.string(), type, Json::array(), "cf"));
        EXPECT_TRUE(answer.contains("ok")) << answer;
        return answer.value("ok", int64_t{-1});
    }

    // Starts the project's analysis with an engine that plays `script`; the command's answer.
    Json analyse(int64_t project_id, const EngineScript& script, EngineRun* played = nullptr) {
        if (!engine_) engine_ = std::make_unique<EnginePage>(box_.socket());
        EXPECT_TRUE(engine_->attached());
        auto engine = std::async(std::launch::async, [&] { return engine_->play(script); });
        Json answer = call("start_project_analysis", {{"projectId", project_id}}, 60s);
        EngineRun run = engine.get();
        if (played) *played = std::move(run);
        return answer;
    }

    // The project's last history row (runs of one second share their start time).
    Json newest_history(int64_t project_id) {
        Json histories = call("get_project_analysis_histories", {{"projectId", project_id}});
        Json newest;
        for (const Json& row : histories.value("ok", Json::array()))
            if (newest.is_null() || row["id"] > newest["id"]) newest = row;
        return newest;
    }

    void sql(const std::string& statement, const db::Params& params = {}) {
        run_sql(box_, statement, params);
    }

    Sandbox box_;
    std::unique_ptr<Program> program_;
    std::unique_ptr<Page> page_;
    std::unique_ptr<EnginePage> engine_;
    int next_id_ = 0;
};

// A folder written with and without a trailing "/" is two texts, so two projects, each with its
// own snapshot folder; deleting one leaves the other its run logs (a git folder's two spellings
// share one cache folder), its day export and its snapshot.
TEST_F(AnalysisRoad, TwoSpellingsOfOneFolderAreTwoProjects) {
    if (snapshot_disk_too_small(box_.root()))
        GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
    start();
    const fs::path repo = box_.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    const fs::path plain = box_.root() / "plain";
    write_file(plain / "b.c", "int b;\n");

    struct Pair {
        fs::path folder;
        const char* type;
        int64_t kept = -1, deleted = -1;
    };
    Pair pairs[] = {{repo, "Git"}, {plain, "NotGit"}};
    EngineScript script;
    script.output = [](const EngineRun& run) {
        return analyzed_output(run, {EngineGroup{.number = 1}});
    };
    for (Pair& pair : pairs) {
        const std::string spelled[] = {pair.folder.string(), pair.folder.string() + "/"};
        pair.kept = register_project(spelled[0], pair.type);
        pair.deleted = register_project(spelled[1], pair.type);
        ASSERT_NE(pair.kept, pair.deleted);
        Json kept = call("get_project", {{"id", pair.kept}})["ok"];
        Json deleted = call("get_project", {{"id", pair.deleted}})["ok"];
        EXPECT_EQ(kept["original_directory_path"], spelled[0]);
        EXPECT_EQ(deleted["original_directory_path"], spelled[1]);
        if (pair.type == std::string("NotGit")) {
            EXPECT_NE(kept["directory_path"], deleted["directory_path"]);
        }
        for (int64_t id : {pair.kept, pair.deleted})
            ASSERT_EQ(analyse(id, script), (Json{{"ok", nullptr}})) << pair.type << program_->err();
    }
    EXPECT_EQ(call("get_projects")["ok"].size(), 4u);

    for (const Pair& pair : pairs) {
        Json row = newest_history(pair.kept);
        const std::string log = read_file(row["log_filepath"].get<std::string>());
        ASSERT_FALSE(log.empty()) << pair.type;
        const fs::path snapshot = call("get_project", {{"id", pair.kept}})["ok"]["directory_path"];
        const fs::path logs = fs::path(row["log_filepath"].get<std::string>()).parent_path();
        const fs::path deleted_logs =
            fs::path(newest_history(pair.deleted)["log_filepath"].get<std::string>()).parent_path();
        EXPECT_EQ(logs == deleted_logs, pair.type == std::string("Git")) << logs;

        EXPECT_EQ(call("delete_project", {{"id", pair.deleted}}), (Json{{"ok", nullptr}}));
        EXPECT_EQ(read_file(row["log_filepath"].get<std::string>()), log) << pair.type;
        Json with_log = call("get_project_analysis_history_log", {{"historyId", row["id"]}});
        EXPECT_EQ(with_log["ok"]["log"][0], log.substr(0, log.find('\n'))) << pair.type;
        const fs::path day = box_.root() / (std::string(pair.type) + "-day.zip");
        Json exported = call("download_day_analysis_histories",
                             {{"projectId", pair.kept},
                              {"date", row["analyzed_at"].get<std::string>().substr(0, 10)},
                              {"outPath", day.string()}});
        EXPECT_EQ(exported, (Json{{"ok", nullptr}})) << pair.type;
        EXPECT_TRUE(contains(read_file(day), log)) << pair.type << ": the run log is not exported";
        EXPECT_TRUE(fs::is_directory(snapshot / ".git")) << snapshot;
        EXPECT_EQ(analyse(pair.kept, script), (Json{{"ok", nullptr}})) << pair.type;
    }
}

// A database of an earlier version may hold one folder twice; the two share the folder of run
// logs, and deleting one must leave it to the other.
TEST_F(AnalysisRoad, ADeletedProjectLeavesWhatAnotherProjectStillUses) {
    start();
    const fs::path repo = box_.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    const int64_t id = register_project(repo, "Git");
    // The same row once more, with the folder spelled with a trailing "/".
    db::ConnectOptions o;
    o.path = box_.db_file().string();
    auto connection = db::Connection::open(o);
    ASSERT_TRUE(connection.ok());
    const std::string copy = fmt::format(
        "CREATE TEMP TABLE twin AS SELECT * FROM projects WHERE id = {0};"
        "UPDATE twin SET id = {1}, original_directory_path = directory_path || '/',"
        " directory_path = directory_path || '/';"
        "INSERT INTO projects SELECT * FROM twin;",
        id, id + 1);
    ASSERT_TRUE((*connection)->execute_script(copy).ok());

    auto shared = project_analysis_handler::get_project_cache_dir(box_.cache(), repo);
    ASSERT_TRUE(shared.ok());
    ASSERT_EQ(*shared,
              *project_analysis_handler::get_project_cache_dir(box_.cache(), repo.string() + "/"));
    write_file(*shared / "log" / "log-1.txt", "the first project's run\n");

    EXPECT_EQ(call("delete_project", {{"id", id + 1}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(*shared / "log" / "log-1.txt"), "the first project's run\n");
    EXPECT_EQ(call("delete_project", {{"id", id}}), (Json{{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(*shared));
}

TEST_F(AnalysisRoad, RemovingALinkToAFolderNeverEmptiesTheFolder) {
    start();
    const fs::path kept = box_.root() / "kept";
    write_file(kept / "k.txt", "kept\n");
    const fs::path link = box_.root() / "link";
    for (const std::string suffix : {"/", "/.", "//", "/./", ""}) {
        fs::create_symlink(kept, link);
        Json answer = call("wt_remove_dir", {{"dirFullpath", link.string() + suffix}});
        EXPECT_EQ(answer, (Json{{"ok", nullptr}})) << suffix;
        EXPECT_FALSE(fs::is_symlink(link)) << suffix;
        EXPECT_EQ(read_file(kept / "k.txt"), "kept\n") << suffix;
        fs::remove(link);
    }
    // A folder itself still goes whole, however its path ends.
    write_file(box_.root() / "gone" / "sub" / "g.txt", "g\n");
    EXPECT_EQ(call("wt_remove_dir", {{"dirFullpath", (box_.root() / "gone").string() + "/."}}),
              (Json{{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(box_.root() / "gone"));
}

// A socket named like a source file; the program only ever sees it in the listing.
void make_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST_F(AnalysisRoad, ACopyLeavesOutWhatIsNoRegularFileAndSaysSo) {
    if (snapshot_disk_too_small(box_.root()))
        GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
    start();
    const fs::path folder = box_.root() / "plain";
    write_file(folder / "a.c", "int a;\n");
    write_file(folder / "target.h", "int t;\n");
    fs::create_symlink(folder / "target.h", folder / "link.h");  // a link to a file is copied
    ASSERT_EQ(::mkfifo((folder / "fifo.c").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero.c");
    fs::create_directories(folder / "sub");
    fs::create_symlink("/dev/urandom", folder / "sub" / "random.c");
    make_socket(folder / "s.c");
    const int64_t id = register_project(folder, "NotGit");

    EngineScript script;
    script.read_tree = true;
    script.output = [](const EngineRun& run) { return status_output(run, "repoNotModified"); };
    EngineRun run;
    Json answer = analyse(id, script, &run);
    ASSERT_EQ(answer, (Json{{"ok", nullptr}})) << program_->err();
    run.tree.erase(".gitignore");
    EXPECT_EQ(run.tree,
              (std::map<std::string, std::string>{
                  {"a.c", "int a;\n"}, {"link.h", "int t;\n"}, {"target.h", "int t;\n"}}));

    const std::string log = box_.log();
    for (const char* left_out : {"fifo.c", "zero.c", "sub/random.c", "s.c"}) {
        const std::string named = "\"" + (folder / left_out).string() + "\"";
        const size_t at = log.find(named);
        ASSERT_NE(at, std::string::npos) << left_out;
        const size_t line = log.rfind('\n', at) + 1;
        EXPECT_TRUE(contains(log.substr(line, at - line), "[WARN]")) << log.substr(line, 200);
    }
}

TEST_F(AnalysisRoad, RowsLeftAnalyzingAreDeletedAtTheNextStart) {
    start();
    const fs::path repo = box_.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    const int64_t id = register_project(repo, "Git");
    stop();

    const fs::path log = box_.root() / "left.log";
    write_file(log, "[INFO] # Import\n");
    const std::string now = now_local_datetime();
    sql("INSERT INTO project_analysis_histories (created_at, updated_at, start_at, project_id, "
        "status, log_filepath, version) VALUES (?1, ?1, ?1, ?2, 'analyzing', ?3, '1.0.0')",
        {now, id, log.string()});

    start();
    EXPECT_EQ(newest_history(id), Json()) << "the row is still there";
    EXPECT_EQ(call("get_project_latest_analysis_history", {{"projectId", id}}),
              (Json{{"ok", nullptr}}));

    // The next run is not refused.
    EngineScript script;
    script.output = [](const EngineRun& run) { return status_output(run, "repoNotModified"); };
    EXPECT_EQ(analyse(id, script), (Json{{"ok", nullptr}}));
}

// A row left "analyzing" while the program goes on (by a run that could not mark it, or by
// another tool) refuses every later start with the run's own text, and the scheduled start skips;
// the row stays as it was until the next start-up.
TEST_F(AnalysisRoad, ARowLeftAnalyzingRefusesLaterStartsAndStaysUntouched) {
    start();
    const fs::path repo = box_.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    const int64_t id = register_project(repo, "Git");
    const std::string now = now_local_datetime();
    sql("INSERT INTO project_analysis_histories (id, created_at, updated_at, start_at, "
        "project_id, status, log_filepath, version) VALUES (900, ?1, ?1, ?1, ?2, 'analyzing', "
        "'', '1.0.0')",
        {now, id});

    const std::string refused = "Canceled due to exist other analying history.";
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(call("start_project_analysis", {{"projectId", id}}, 60s),
                  (Json{{"err", "[Error] " + refused}}));
    size_t reported = 0;
    for (const Json& m : page_->seen())
        if (m.value("event", "") == "finishAnalysisOnError" && m["payload"] == refused) ++reported;
    EXPECT_EQ(reported, 2u);

    EXPECT_EQ(call("scheduled_project_analysis", Json::object(), 60s), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(eventually([&] {
        return contains(box_.log(),
                        "Schedule analysis has been skipped. The project is already analyzing.");
    }));

    Json histories = call("get_project_analysis_histories", {{"projectId", id}});
    ASSERT_EQ(histories.value("ok", Json::array()).size(), 1u) << histories;
    const Json& left = histories["ok"][0];
    EXPECT_EQ(left["id"], 900);
    EXPECT_EQ(left["status"], "analyzing");
    EXPECT_TRUE(left["error_code"].is_null()) << left;
    EXPECT_EQ(error_message(left), "");
}

TEST_F(AnalysisRoad, TheSnapshotFolderIsCheckedAsTheFileSystemResolvesIt) {
    if (snapshot_disk_too_small(box_.root()))
        GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
    start();
    const fs::path folder = box_.root() / "plain";
    write_file(folder / "a.c", "int a;\n");
    const int64_t id = register_project(folder, "NotGit");
    const fs::path snapshot = call("get_project", {{"id", id}})["ok"].value("directory_path", "");
    ASSERT_EQ(snapshot.parent_path(), box_.cache() / "local-git");

    // "local-git/elsewhere/../<name>" reads as the snapshot folder, but the file system takes
    // it through the link into another folder of that name.
    const fs::path other = box_.root() / "other";
    write_file(other / snapshot.filename() / "precious.c", "int precious;\n");
    fs::create_directories(other / "sub");
    fs::create_symlink(other / "sub", snapshot.parent_path() / "elsewhere");
    sql("UPDATE projects SET directory_path = ? WHERE id = ?",
        {(snapshot.parent_path() / "elsewhere" / ".." / snapshot.filename()).string(), id});

    EngineScript script;
    script.output = [](const EngineRun& run) { return status_output(run, "repoNotModified"); };
    script.wait_for_route = 5s;
    Json answer = analyse(id, script);
    EXPECT_TRUE(answer.contains("err")) << answer;
    EXPECT_EQ(read_file(other / snapshot.filename() / "precious.c"), "int precious;\n");
    EXPECT_FALSE(fs::exists(other / snapshot.filename() / ".git"));
    EXPECT_EQ(newest_history(id)["status"], "error");
}

// A result listed by a FIFO in its place: the import fails at once and holds no lock after.
TEST_F(AnalysisRoad, AFifoListedAsAGroupFileFailsTheImportAtOnce) {
    start();
    const fs::path repo = box_.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    const int64_t id = register_project(repo, "Git");
    EngineScript script;
    script.output = [](const EngineRun& run) {
        return analyzed_output(run, {EngineGroup{.number = 1}});
    };
    ASSERT_EQ(analyse(id, script), (Json{{"ok", nullptr}}));
    Json clones = call("get_project_duplicate_code_latest", {{"projectId", id}})["ok"];
    ASSERT_EQ(clones.size(), 1u);

    script.output = [](const EngineRun& run) {
        const std::string fifo = join_outdir(run.outdir(), "fifo-L.json");
        ::mkfifo(fifo.c_str(), 0600);
        auto files = analyzed_output(run, {EngineGroup{.number = 2}});
        files.back().content = filelist_json("analyzed", {fifo}, run.commit_hash,
                                             kEngineStartedAtMsec, kEngineStartedAtMsec);
        return files;
    };
    Json answer = analyse(id, script);
    EXPECT_TRUE(contains(err_text(answer), "not a regular file")) << answer;
    Json row = newest_history(id);
    EXPECT_EQ(row["status"], "error");
    EXPECT_EQ(row["error_code"], "F-901");
    EXPECT_EQ(call("get_project_duplicate_code_latest", {{"projectId", id}})["ok"], clones);
    Json watched = call("toggle_watched_duplicate_code", {{"id", clones[0]["id"]}});
    EXPECT_TRUE(watched.contains("ok")) << watched;
}

TEST_F(AnalysisRoad, WritesToAFifoOrADeviceAreRefusedAtOnce) {
    start();
    const fs::path fifo = box_.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& target : {fifo, fs::path("/dev/null")}) {
        Json answer = call("wt_write_file", {{"fullpath", target.string()}, {"content", "x"}});
        EXPECT_EQ(err_text(answer), "not a regular file") << target << " " << answer;
        // Many exports at once: none of them may hold a worker.
        for (int i = 0; i < 10; ++i)
            page_->send(
                Json{{"id", 1000 + i},
                     {"cmd", "download_day_analysis_histories"},
                     {"args", {{"projectId", 1}, {"date", "2024-01-02"}, {"outPath", target}}}});
        for (int i = 0; i < 10; ++i) {  // in any order
            auto export_answer =
                page_->next([&](const Json& m) { return m.value("id", -1) >= 1000; }, 10s);
            ASSERT_TRUE(export_answer) << target << " " << i;
            EXPECT_EQ(export_answer->value("err", ""), "[Error] not a regular file") << target;
        }
    }
    // A regular file is still written, and a new one created.
    write_file(box_.root() / "old.txt", "a longer old text\n");
    EXPECT_EQ(call("wt_write_file",
                   {{"fullpath", (box_.root() / "old.txt").string()}, {"content", "new\n"}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(box_.root() / "old.txt"), "new\n");
    EXPECT_EQ(call("wt_write_file",
                   {{"fullpath", (box_.root() / "made.txt").string()}, {"content", "made\n"}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(box_.root() / "made.txt"), "made\n");
    EXPECT_EQ(call("get_projects"), (Json{{"ok", Json::array()}}));
}

// Group files are read from the run's own `out` folder only; a file named elsewhere is named in
// the error and nothing of it reaches a log, an event or the history.
TEST_F(AnalysisRoad, GroupFilesAreReadOnlyFromTheRunsOutFolder) {
    start();
    const fs::path repo = box_.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    const int64_t id = register_project(repo, "Git");
    const fs::path secret = box_.root() / "secret.env";
    write_file(secret, "KEY=do-not-show-me-1234\n");

    struct Case {
        const char* what;
        std::function<std::string(const EngineRun&)> listed;  // the path filelist.json lists
        std::string named;                                    // what the error names
    };
    const std::string nul_name = std::string("1-L.json") + '\0' + "x";
    const Case cases[] = {
        {"a file elsewhere", [&](const EngineRun&) { return secret.string(); }, secret.string()},
        {"a link in out to a file elsewhere",
         [&](const EngineRun& run) {
             const std::string link = join_outdir(run.outdir(), "9-L.json");
             fs::create_symlink(secret, link);
             return link;
         },
         "9-L.json"},
        {"out/../", [&](const EngineRun& run) { return join_outdir(run.outdir(), "../1-L.json"); },
         "/../1-L.json"},
        {"a NUL", [&](const EngineRun& run) { return join_outdir(run.outdir(), nul_name); },
         "1-L.json\\0x"},
    };
    for (const Case& c : cases) {
        EngineScript script;
        script.output = [&](const EngineRun& run) {
            const std::string group = group_file_json(EngineGroup{}, kEngineStartedAtMsec);
            const std::string beside = join_outdir(run.outdir(), "../1-L.json");
            return std::vector<EngineFile>{
                {"1-L.json", group},
                {beside, group},  // a real group file just outside `out`
                {"filelist.json", filelist_json("analyzed", {c.listed(run)}, run.commit_hash,
                                                kEngineStartedAtMsec, kEngineStartedAtMsec)}};
        };
        Json answer = analyse(id, script);
        EXPECT_TRUE(contains(err_text(answer), c.named)) << c.what << ": " << answer;
        Json row = newest_history(id);
        EXPECT_EQ(row["status"], "error") << c.what;
        EXPECT_TRUE(contains(error_message(row), c.named)) << c.what << ": " << row;
        const std::string run_log = read_file(row.value("log_filepath", ""));
        EXPECT_FALSE(contains(run_log, "do-not-show-me")) << c.what << ": " << run_log;
    }
    EXPECT_FALSE(contains(box_.log(), "do-not-show-me")) << box_.log();
    for (const Json& m : page_->seen())
        EXPECT_FALSE(contains(m.dump(), "do-not-show-me")) << m.dump();
    EXPECT_EQ(call("get_project_duplicate_code_latest", {{"projectId", id}})["ok"], Json::array());
}

// A folder of the user's mounted where a removal of the program's passes: the snapshot's
// emptying and the deletion of a project's cache folder leave it whole and say why.
class MountedInside : public AnalysisRoad {
  protected:
    void SetUp() override {
        for (const char* name : {"one.c", "two.c", "three.c"})
            write_file(users_ / name, "int x;\n");
    }
    std::vector<std::string> users_files() const { return names_in(users_); }
    const std::vector<std::string> all_ = {"one.c", "three.c", "two.c"};
    const fs::path users_ = box_.root() / "users-folder";
};

TEST_F(MountedInside, TheSnapshotsEmptyingLeavesItWholeAndFailsTheRun) {
    if (snapshot_disk_too_small(box_.root()))
        GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
    start();
    const fs::path folder = box_.root() / "plain";
    write_file(folder / "a.c", "int a;\n");
    const int64_t id = register_project(folder, "NotGit");
    EngineScript script;
    script.output = [](const EngineRun& run) { return status_output(run, "repoNotModified"); };
    EngineRun run;
    ASSERT_EQ(analyse(id, script, &run), (Json{{"ok", nullptr}})) << program_->err();

    const fs::path mounted = fs::path(run.env.value("target", "")) / "mounted";
    MountedFolder mount(users_, mounted);
    if (!mount.mounted()) GTEST_SKIP() << "a folder cannot be mounted here: " << mount.why();
    script.wait_for_route = 3s;  // the run fails before it starts the engine
    Json answer = analyse(id, script);
    EXPECT_TRUE(answer.contains("err")) << answer;
    const std::string log = box_.log();
    EXPECT_TRUE(contains(log, "failed to fs::remove_dir_all. \"" + mounted.string() + "\"")) << log;
    EXPECT_TRUE(contains(log, os_error_text(EBUSY))) << log;
    EXPECT_EQ(users_files(), all_);
}

TEST_F(MountedInside, DeletingTheProjectLeavesItWholeAndSaysSo) {
    start();
    const fs::path repo = box_.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    const int64_t id = register_project(repo, "Git");
    EngineScript script;
    script.output = [](const EngineRun& run) { return status_output(run, "repoNotModified"); };
    EngineRun run;
    ASSERT_EQ(analyse(id, script, &run), (Json{{"ok", nullptr}})) << program_->err();

    MountedFolder mount(users_, fs::path(run.outdir()) / "mounted");
    if (!mount.mounted()) GTEST_SKIP() << "a folder cannot be mounted here: " << mount.why();
    EXPECT_EQ(call("delete_project", {{"id", id}}), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(
        contains(box_.log(), "Failed to delete project cache directory: " + os_error_text(EBUSY)))
        << box_.log();
    EXPECT_EQ(users_files(), all_);
}

}  // namespace
}  // namespace tw::test
