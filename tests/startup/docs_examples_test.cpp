// The result-file examples of the guides, taken out of the guides and imported by the running
// program as an engine would write them, so that the examples and the import cannot drift
// apart; and the ways of naming a tree and a commit that the engine guide gives.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "engine_page.h"
#include "guide_text.h"
#include "readme_client.h"
#include "registration_args.h"
#include "running.h"
#include "test_paths.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Fixture that plays both sides of an analysis: the test's own page sends the commands, and
// `engine_` stands in for the engine that the program waits for. A test first calls start(), then
// register_repo(), then analyse() once for each run, since the latter two talk to the running
// program.
class GuideExamples : public Running {
  protected:
    int64_t register_repo() {
        git_repo_with(repo_, {{"src/a.c", "int a;\n"}, {"src/b.c", "int b;\n"}});
        Json answer = call("register_project", local_registration(repo_.string(), "Git"));
        EXPECT_TRUE(answer.contains("ok")) << answer;
        // EXPECT_TRUE does not stop the test, so a refused registration goes on with the id -1 and
        // the calls after it fail with their own messages.
        return answer.value("ok", int64_t{-1});
    }
    // Starts the project's analysis with an engine that writes `files`; the command's answer.
    Json analyse(int64_t project_id,
                 const std::function<std::vector<EngineFile>(const EngineRun&)>& files) {
        // Made on first use, because it attaches to the running program's socket, and kept for
        // later runs, so a test with two analyses plays both through one page.
        if (!engine_) engine_ = std::make_unique<EnginePage>(box_.socket());
        EXPECT_TRUE(engine_->attached());
        EngineScript script;
        script.output = files;
        // The command is answered when the analysis is over, and the analysis needs the engine's
        // files, so the engine has to play on another thread while this one waits in call(). The
        // lambda holds `script` by reference, so the thread must be finished before this method
        // returns; get() below sees to that.
        auto played = std::async(std::launch::async, [&] { return engine_->play(script); });
        Json answer = call("start_project_analysis", {{"projectId", project_id}}, 60s);
        EngineRun run = played.get();
        // The streamed part is evaluated when the check fails, so an empty `failure` is not
        // dereferenced.
        EXPECT_FALSE(run.failure) << *run.failure;
        return answer;
    }

    // `box_` belongs to the base class and is built before this member, so its root can be used
    // here. For the same reason `engine_` is destroyed before the box.
    const fs::path repo_ = box_.root() / "repo";
    std::unique_ptr<EnginePage> engine_;
};

// The file list as the guide shows it lists its group file by its absolute path in `out`; the
// same name without the folder is not found there.
TEST_F(GuideExamples, TheResultFileExamplesImportAsTheGuideSays) {
    const std::string filelist = guide_example("result-files.md", "filelist.json");
    const std::string group = guide_example("result-files.md", "group file");
    ASSERT_FALSE(filelist.empty());
    ASSERT_FALSE(group.empty());
    // Parsed just to learn which path the guide shows; the text that is imported stays the guide's
    // own, not a re-serialised copy.
    const std::string listed = Json::parse(filelist)["groupCpdSsFiles"][0]["filepath"];
    const std::string name = fs::path(listed).filename();
    start();
    const int64_t id = register_repo();

    struct Case {
        const char* what;
        bool absolute;
    };
    // One project serves both cases. The accepted import comes first and the refused one second,
    // so the checks of the stored clone see the result of a single import.
    for (const Case c : {Case{"absolute", true}, Case{"relative", false}}) {
        Json answer = analyse(id, [&](const EngineRun& run) {
            std::string list = filelist;
            const std::string path = c.absolute ? join_outdir(run.outdir(), name) : name;
            // Replaces the path in the raw text. This works as long as the guide writes the path
            // without JSON escapes: otherwise find() gives npos and replace() throws
            // std::out_of_range.
            list.replace(list.find(listed), listed.size(), path);
            return std::vector<EngineFile>{{name, group}, {"filelist.json", list}};
        });
        if (!c.absolute) {
            EXPECT_TRUE(contains(err_text(answer),
                                 "the group file \"" + name + "\" is not in the run's out folder"))
                << answer;
            continue;
        }
        ASSERT_EQ(answer, (Json{{"ok", nullptr}})) << box_.log();
        Json clones = call("get_project_duplicate_code_latest", {{"projectId", id}})["ok"];
        ASSERT_EQ(clones.size(), 1u) << clones;
        EXPECT_EQ(clones[0]["tw_id"], "17-L");
        // The stored JSON must equal the guide's text character for character, so an import that
        // reformatted the group file would fail here.
        EXPECT_EQ(call("get_duplicate_code_json_by_tw_id", {{"twId", "17-L"}})["ok"], group);
    }
}

// The day export names each entry after the analysis time and the run's log file, as the
// guide's own check of an archive lists it (with a tool the project installs).
TEST_F(GuideExamples, TheDayExportNamesItsEntriesAsTheGuideSays) {
    std::string check = guide_command("clones-and-histories.md", "python3 -m zipfile -l ");
    ASSERT_FALSE(check.empty()) << "the guide gives no check of an archive";
    ASSERT_TRUE(tool_installed("python3")) << "python3 is not installed: scripts/install-deps";
    start();
    const int64_t id = register_repo();
    // A run whose engine reports "error" is enough: the command still answers ok and leaves the
    // one history row that the export needs.
    Json answer = analyse(id, [](const EngineRun& run) { return status_output(run, "error"); });
    ASSERT_EQ(answer, (Json{{"ok", nullptr}}));
    Json rows = call("get_project_analysis_histories", {{"projectId", id}})["ok"];
    ASSERT_EQ(rows.size(), 1u) << rows;
    const std::string analyzed_at = rows[0]["analyzed_at"];  // "YYYY-MM-DD HH:MM:SS…"
    const fs::path zip = box_.root() / "day.zip";
    ASSERT_EQ(
        call("download_day_analysis_histories",
             {{"projectId", id}, {"date", analyzed_at.substr(0, 10)}, {"outPath", zip.string()}}),
        (Json{{"ok", nullptr}}));
    // 11 is the length of "archive.zip". The path goes in single quotes because the command is run
    // by a shell.
    check.replace(check.find("archive.zip"), 11, "'" + zip.string() + "'");
    const CommandOutput listed = run_shell(check);
    ASSERT_EQ(listed.exit_code, 0) << check << "\n" << listed.output;
    // A heading line, then one line per entry: its name, its time and its size.
    const std::regex form(
        R"(File Name +Modified +Size\n(\d{4}-\d\d-\d\d_\d{6}_log-\d{8}_\d{6}_\d{9}\.txt) .*\n)");
    // regex_match has to cover the whole output and `.` does not match a line break, so a second
    // entry in the archive would fail the match. A name such as
    // 2024-01-02_030405_log-20240102_030405_123456789.txt fits; its first ten characters are the
    // day compared below.
    std::smatch entry;
    ASSERT_TRUE(std::regex_match(listed.output, entry, form)) << listed.output;
    EXPECT_EQ(entry[1].str().substr(0, 10), analyzed_at.substr(0, 10)) << listed.output;
}

// The guide's two runs, written by an engine that finds the first run's groups in
// `previous_out` and keeps their keys: the import counts, keeps the marks and notes snapshots as
// the guide says.
TEST_F(GuideExamples, TheTwoRunsExampleCountsAndKeepsMarksAsTheGuideSays) {
    // One row of the guide's table, that is, one group as one run reports it. A key found by both
    // runs has a row for each. The column at index 3 is not read.
    struct Group {
        int run;
        int64_t at;
        std::string key;
        bool same_as_parent;
        std::optional<int64_t> first_new, last_mod;
        std::string counts;  // "neither", "new" or "modified"
    };
    std::vector<Group> groups;
    for (const auto& row : guide_table("result-files.md", "example: two runs")) {
        ASSERT_EQ(row.size(), 8u);
        // A cell without a code value means that the group has no such time; it becomes nullopt,
        // and the checks below expect the matching field to be null or false.
        auto time = [](const std::string& cell) {
            const std::string code = code_in(cell);
            return code.empty() ? std::nullopt : std::optional<int64_t>(std::stoll(code));
        };
        groups.push_back({std::stoi(row[0]), std::stoll(code_in(row[1])), code_in(row[2]),
                          code_in(row[4]) == "true", time(row[5]), time(row[6]), row[7]});
    }
    ASSERT_EQ(groups.size(), 5u) << "the guide's example of two runs";
    start();
    const int64_t id = register_repo();

    std::set<std::string> found_before;  // the keys run 2 finds in previous_out
    // Makes the engine's output function for one run. `number` is copied because it is a parameter
    // of write_run and is gone when the engine calls the function; the rest is held by reference
    // and lives until the test ends.
    auto write_run = [&](int number) {
        return [&, number](const EngineRun& run) {
            if (number == 2) {
                const std::string previous = run.env.value("indir", "") + "/previous_out";
                // Read through the engine's own page and the bridge's file commands, not straight
                // from the disk, so that the test also shows that an engine can reach the earlier
                // results.
                auto entries = engine_->call("wt_read_directory_entries", {{"fullpath", previous}});
                for (const Json& e : Json(entries.value)) {
                    const std::string path = e.value("fullpath", "");
                    if (!path.ends_with("-L.json")) continue;
                    auto text =
                        engine_->call("wt_read_file_as_text", {{"fullpath", path},
                                                               {"charEncoding", "utf8"},
                                                               {"returnEmptyIfError", false}});
                    // A file without a key adds "", which makes the later comparison with the keys
                    // of run 1 fail.
                    found_before.insert(
                        Json::parse(text.value.get<std::string>()).value("key", ""));
                }
            }
            std::vector<EngineFile> files;
            std::vector<std::string> paths;
            int64_t at = 0;
            for (const Group& g : groups) {
                if (g.run != number) continue;
                // Ends up as the time of the run's last row and is handed to filelist_json for the
                // whole run, so the table's rows of one run are taken to share one time.
                at = g.at;
                EngineGroup group;
                // stoi stops at the first character that is not a digit: "17-L" gives 17.
                group.number = std::stoi(g.key);
                group.same_as_parent = g.same_as_parent;
                group.inconsistent = g.last_mod.has_value();
                group.max_last_mod_at_msec = g.last_mod;
                Json doc = Json::parse(group_file_json(group, g.at));
                // Written into the parsed document when the table gives a time; otherwise the
                // field stays as group_file_json made it.
                if (g.first_new) doc["cpdGroupEx"]["max_not_first_new_at_msec"] = *g.first_new;
                const std::string name = group_file_name(kEngineStartedLocal, group.number);
                files.push_back({name, doc.dump()});
                paths.push_back(join_outdir(run.outdir(), name));
            }
            files.push_back({"filelist.json", filelist_json("analyzed", paths, "", at, at)});
            return files;
        };
    };
    auto clone = [&](const std::string& key) {
        return call("get_duplicate_code_by_tw_id", {{"twId", key}}).value("ok", Json());
    };

    ASSERT_EQ(analyse(id, write_run(1)), (Json{{"ok", nullptr}})) << box_.log();
    std::set<std::string> first_keys;
    for (const Group& g : groups) {
        if (g.run != 1) continue;
        first_keys.insert(g.key);
        // Each group of run 1 is marked as confirmed before run 2 starts. Without these marks, the
        // check of `history_confirmed` after run 2 could not tell a kept mark from a lost one.
        EXPECT_EQ(call("toggle_confirmed_duplicate_code", {{"id", clone(g.key)["id"]}}),
                  (Json{{"ok", true}}));
    }
    ASSERT_EQ(analyse(id, write_run(2)), (Json{{"ok", nullptr}})) << box_.log();
    EXPECT_EQ(found_before, first_keys);

    // The events stand in the order in which the page read them, so index 0 belongs to run 1 and
    // index 1 to run 2. The size check below guards that indexing.
    std::vector<Json> finished;
    for (const Json& m : page_->seen())
        if (m.value("event", "") == "finishAnalysisOnSuccess") finished.push_back(m["payload"]);
    ASSERT_EQ(finished.size(), 2u);
    // The number of notification snapshots expected for each key, summed over both runs: a row
    // adds one when its group is not the same as its parent. A key seen in both runs, new in the
    // first and unchanged in the second, ends with 1.
    std::map<std::string, int> snapshots;
    for (int number : {1, 2}) {
        Json counts = {{"analysis_status", "analyzed"}, {"mod_cnt", 0}, {"new_cnt", 0}};
        for (const Group& g : groups) {
            if (g.run != number) continue;
            if (g.counts != "neither") {
                // A row that is neither "neither" nor "new" counts as modified. For example, rows
                // reading "new", "new" and "neither" give new_cnt 2 and mod_cnt 0.
                Json& count = counts[g.counts == "new" ? "new_cnt" : "mod_cnt"];
                count = count.get<int>() + 1;
            }
            if (!g.same_as_parent) ++snapshots[g.key];
        }
        EXPECT_EQ(finished[number - 1], counts) << "run " << number;
    }
    for (const Group& g : groups) {
        if (g.run != 2) continue;
        SCOPED_TRACE(g.key);
        const Json row = clone(g.key);
        // A mark survives when run 1 had the key and run 2 reports the group as unchanged. A
        // modified group loses it, and a key first seen in run 2 never had one.
        EXPECT_EQ(row["history_confirmed"], first_keys.count(g.key) && g.same_as_parent);
        EXPECT_EQ(row["history_watched"], g.last_mod.has_value());
        EXPECT_EQ(row["history_max_not_first_new_at"].is_null(), !g.first_new);
        Json kept = call("get_duplicate_code_notification_history_list", {{"twId", g.key}});
        // operator[] gives 0 for a key that had no changed row, so an empty list is expected
        // there.
        EXPECT_EQ(kept.value("ok", Json::array()).size(), size_t(snapshots[g.key]));
    }
}

// The day export's date is a day of the program's local time: the guide's example, run with its
// time zone, exports the run on the local day and nothing on the UTC day.
TEST_F(GuideExamples, TheDayExportTakesTheDayOfTheProgramsLocalTime) {
    const auto rows = guide_table("clones-and-histories.md", "example: day export");
    ASSERT_EQ(rows.size(), 1u) << "the guide gives no example of the day";
    const auto& row = rows[0];
    ASSERT_EQ(row.size(), 5u);
    const int64_t ended_at = std::stoll(code_in(row[1]));
    const auto local_day = codes_in(row[3]);
    ASSERT_EQ(local_day.size(), 2u) << "the date and the entry it exports";
    // The zone is set in the program's environment and not in the test's, so the result does not
    // depend on the zone of the machine that runs the test.
    start({"TZ=" + code_in(row[0])});
    const int64_t id = register_repo();
    Json answer = analyse(id, [&](const EngineRun&) {
        return std::vector<EngineFile>{
            {"filelist.json", filelist_json("repoNotModified", {}, "", ended_at - 1000)}};
    });
    ASSERT_EQ(answer, (Json{{"ok", nullptr}})) << box_.log();
    Json rows_now = call("get_project_analysis_histories", {{"projectId", id}})["ok"];
    ASSERT_EQ(rows_now.size(), 1u) << rows_now;
    EXPECT_EQ(rows_now[0]["analyzed_at"], code_in(row[2]));

    // The names of the archive's entries, one to a line.
    auto entries = [&](const std::string& date) {
        // Named after the date, so that the exports of the two days do not share a file.
        const fs::path zip = box_.root() / (date + ".zip");
        EXPECT_EQ(call("download_day_analysis_histories",
                       {{"projectId", id}, {"date", date}, {"outPath", zip.string()}}),
                  (Json{{"ok", nullptr}}))
            << date;
        return run_shell(
                   "python3 -c 'import sys, zipfile; "
                   "[print(n) for n in zipfile.ZipFile(sys.argv[1]).namelist()]' '" +
                   zip.string() + "'")
            .output;
    };
    std::string entry = local_day[1];
    // 7 is the length of "<stamp>". The guide's placeholder becomes the digits of a log file's
    // stamp (8, 6 and 9 of them), which turns the guide's entry name into a pattern.
    entry.replace(entry.find("<stamp>"), 7, R"(\d{8}_\d{6}_\d{9})");
    const std::string local = entries(local_day[0]);
    EXPECT_TRUE(std::regex_match(local, std::regex(entry + "\n"))) << local;
    // A day without runs is no error: entries() still expects the answer ok and an archive that
    // can be opened, but with no names in it.
    EXPECT_EQ(entries(code_in(row[4])), "");
}

// The registration example, sent as the guide says with the README's client, registers a git
// repository and, with the other target type, a folder without git.
TEST_F(GuideExamples, TheRegistrationExampleRegistersLocalFoldersThroughTheReadmeClient) {
    const std::string example = guide_example("projects.md", "register_project");
    ASSERT_FALSE(example.empty());
    const std::string head = "python3 call.py ";
    const std::string command = guide_command("projects.md", head + "register_project ");
    ASSERT_FALSE(command.empty());
    // The folder that the guide's example shows, used below as the text to replace.
    const std::string shown = Json::parse(example)["originalDirectoryPath"];
    git_repo_with(repo_, {{"src/a.c", "int a;\n"}});
    write_file(box_.root() / "plain" / "a.c", "int a;\n");
    start();
    ReadmeClient client(box_.root());
    ASSERT_TRUE(client.found());

    struct Case {
        std::string target_type;
        fs::path folder;
    };
    int id = 0;
    for (const Case& c : {Case{"Git", repo_}, Case{"NotGit", box_.root() / "plain"}}) {
        std::string args = example;
        args.replace(args.find(shown), shown.size(), c.folder.string());
        // 5 counts the quotes as well. Searching with them finds the whole value "Git" and not the
        // end of "NotGit".
        args.replace(args.find("\"Git\""), 5, "\"" + c.target_type + "\"");
        write_file(box_.root() / "register.json", args);
        ClientRun run = client.run({"TWINSCOPE_BRIDGE_SOCKET=" + box_.socket().string()},
                                   command.substr(head.size()));
        EXPECT_EQ(run.exit_code, 0) << c.target_type << run.err;
        // Two lines are expected: the answer to the attach, then the answer to the call. Each
        // client run numbers its own call 1, while the project ids go on: "ok" is 1 for the git
        // repository and 2 for the plain folder.
        EXPECT_EQ(run.out, "{\"attached\":\"main\",\"route\":\"index.html\"}\n{\"id\":1,\"ok\":" +
                               std::to_string(++id) + "}\n")
            << c.target_type;
    }
}

// The root folder of a tree is "", a commit is named by its full hash.
TEST_F(GuideExamples, GitReadsNameTheRootAndTheCommitAsTheGuideSays) {
    start();
    git_repo_with(repo_, {{"src/a.c", "int a;\n"}});
    const std::string head = git(repo_, "rev-parse HEAD");
    struct Case {
        std::string path, commit;
        std::string answer;  // the entries, or a part of the error
    };
    // The root is "" and not ".", and neither a name such as HEAD nor the first 12 characters of
    // the hash is taken for a commit.
    const std::vector<Case> cases = {
        {"", head, R"([{"isDirectory":true,"relativePath":"src"}])"},
        {"src/", head, R"([{"isDirectory":false,"relativePath":"src/a.c"}])"},
        {".", head, "the path '.' does not exist in the given tree"},
        {"", "HEAD", "unable to parse OID - contains invalid characters"},
        {"", head.substr(0, 12), "object not found - no match for id"},
    };
    for (const Case& c : cases) {
        Json answer = call(
            "wt_read_git_entries",
            {{"repoPath", repo_.string()}, {"commitHash", c.commit}, {"relativePath", c.path}});
        // No case says whether it should succeed, and none has to: an unexpected success is
        // compared with the error text, an unexpected error is searched for the entries, and both
        // fail. The entries must match dump()'s compact form exactly.
        if (answer.contains("ok"))
            EXPECT_EQ(answer["ok"].dump(), c.answer) << c.path << " " << c.commit;
        else
            EXPECT_TRUE(contains(err_text(answer), c.answer)) << c.path << " " << answer;
    }
}

// wt_get_head_info takes the `.git` folder, the other git reads the working folder; each
// refuses the other's path.
TEST_F(GuideExamples, GitReadsTakeThePathsTheGuideSays) {
    start();
    git_repo_with(repo_, {{"a.c", "int a;\n"}});
    const std::string head = git(repo_, "rev-parse HEAD");
    const std::string work = repo_.string(), dot_git = (repo_ / ".git").string();
    struct Case {
        std::string command;
        Json args;
        std::string error;  // a part of the error; "" for success
    };
    // The expected errors show why the paths cannot be swapped: the working-folder reads look for
    // `.git` below the path they get, so given the `.git` folder they look for `.git/.git`.
    const std::vector<Case> cases = {
        {"wt_get_head_info", {{"fullpath", dot_git}}, ""},
        {"wt_get_head_info", {{"fullpath", work}}, "path is not a repository: " + work},
        {"wt_read_git_entries",
         {{"repoPath", work}, {"commitHash", head}, {"relativePath", ""}},
         ""},
        {"wt_read_git_entries",
         {{"repoPath", dot_git}, {"commitHash", head}, {"relativePath", ""}},
         "failed to resolve path '" + dot_git + "/.git'"},
        {"wt_get_commit_detail", {{"repoPath", work}, {"commitHash", head}}, ""},
        {"wt_get_retro_condition", {{"repoPath", work}}, ""},
        {"wt_get_retro_condition", {{"repoPath", dot_git}}, dot_git + "/.git'"},
    };
    for (const Case& c : cases) {
        Json answer = call(c.command, c.args);
        if (c.error.empty())
            EXPECT_TRUE(answer.contains("ok")) << c.command << " " << c.args << answer;
        else
            EXPECT_TRUE(contains(err_text(answer), c.error)) << c.command << " " << answer;
    }
}

}  // namespace
}  // namespace tw::test
