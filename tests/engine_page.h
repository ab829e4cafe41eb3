// A scripted analysis engine for tests: a page of the page bridge that plays one run the way
// the engine in the window `analysis` does, through the wt_ commands.
//
// Use (any test program; only the bridge socket of a running application is needed):
//
//   test::EnginePage engine(socket_path);   // connects and attaches to "analysis"
//   (or EnginePage::attach_when_ready(socket_path) while the program is still starting)
//   test::EngineScript script;
//   script.output = [](const test::EngineRun& run) {   // the result files to write
//       return test::analyzed_output(run, {test::EngineGroup{.number = 17}});
//   };
//   script.ending = test::EngineEnding::Complete;     // or Abort, Exit, Silent
//   auto played = std::async(std::launch::async, [&] { return engine.play(script); });
//   ... launch the run (analyse_project, start_project_analysis, cli-analysis) and wait ...
//   test::EngineRun run = played.get();
//
// play() waits for the route "/analysis/{id}/run" (from the attach answer when the window is
// already there, else from the navigation script), then: wt_get_analysis_env, wt_ping, the
// script's wt_console_log lines, optionally the HEAD tree of the target (wt_get_head_info,
// wt_read_git_entries, wt_read_git_file_as_text, into run.tree), the files of script.output
// written with wt_write_file (into the run's outdir unless a name is absolute), and the ending
// (wt_completion_analysis, wt_abort, wt_exit with script.message, or nothing at all for Silent).
// Every answer is kept in run.answers; a failed step stops the play and is named in run.failure.
// Messages that are not answers (events, later scripts) stay in EnginePage::others().
//
// The writers below make files the import reads: filelist.json (status_output for a status
// without groups, analyzed_output with one group file per EngineGroup) and `*-L.json` groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/page_client.h"
#include "util/json_util.h"

namespace tw::test {

struct EngineAnswer {
    std::string command;
    bool ok = false;
    Json value;        // the success value, or the error text as a JSON string
    std::string line;  // the answer as it came over the bridge
};

struct EngineRun {
    std::string analysis_id;
    std::string route;
    Json env;                                 // the wt_get_analysis_env answer
    std::string commit_hash;                  // HEAD of the target, when the tree was read
    std::map<std::string, std::string> tree;  // path within the commit -> text
    std::vector<EngineAnswer> answers;        // every command in order
    std::optional<std::string> failure;       // the step that stopped the play

    std::string outdir() const { return env.value("outdir", ""); }
    const EngineAnswer* answer(const std::string& command) const {
        for (const auto& a : answers)
            if (a.command == command) return &a;
        return nullptr;
    }
};

// One result file; `name` is relative to the run's outdir, or absolute (the command-line output
// folder, say) and then written where it names.
struct EngineFile {
    std::string name;
    std::string content;
};

enum class EngineEnding { Complete, Abort, Exit, Silent };

struct EngineScript {
    bool read_tree = false;  // read every file of HEAD of the target first
    std::vector<std::pair<std::string, std::string>> console_log;  // level, message
    std::function<std::vector<EngineFile>(const EngineRun&)> output;
    EngineEnding ending = EngineEnding::Complete;
    std::string message = "engine ended";  // for Abort and Exit
    std::chrono::milliseconds wait_for_route = std::chrono::seconds(20);
};

// ---- result file writers

struct EngineSide {
    std::string path;  // within the repository
    int32_t line_from = 1;
    int32_t line_to = 10;
};

struct EngineGroup {
    int number = 1;                                                    // the key is "<number>-L"
    std::vector<EngineSide> sides = {{"a.c", 1, 10}, {"b.c", 3, 12}};  // left, right, ...
    int32_t issue_level = 10;
    bool inconsistent = false;
    bool same_as_parent = false;
    bool bookmarked = false;
    float pickup_point_log = 25.5f;
    std::string pickup_point_level = "mid";
    int32_t similarity_score = 90;
    int32_t similar_statements = 12;
    int64_t max_last_update_at_msec = -1;
    std::optional<int64_t> max_last_mod_at_msec{};
};

// "YYYY-MM-DD_HH-mm-ss_SSS-<n>-L.json" for a run started at `started_local` (already local).
inline std::string group_file_name(const std::string& started_local, int number) {
    return fmt::format("{}-{}-L.json", started_local, number);
}

inline std::string join_outdir(const std::string& outdir, const std::string& name) {
    if (outdir.empty() || outdir.back() == '/') return outdir + name;
    return outdir + "/" + name;
}

inline std::string group_file_json(const EngineGroup& g, int64_t analyzed_at_msec,
                                   const std::string& commit_hash = "") {
    OrderedJson cpd_group_ex = {{"bookmarked", g.bookmarked},
                                {"id", g.number},
                                {"block_ids", Json::array({g.number})},
                                {"max_last_update_at_msec", g.max_last_update_at_msec},
                                {"min_new_at_msec", -1},
                                {"max_pickup_point_log_ever", g.pickup_point_log},
                                {"max_pickup_point_log", g.pickup_point_log}};
    if (g.max_last_mod_at_msec) cpd_group_ex["max_last_mod_at_msec"] = *g.max_last_mod_at_msec;
    cpd_group_ex["max_last_super_evil"] = nullptr;
    OrderedJson diffs = OrderedJson::array();
    for (size_t i = 0; i < g.sides.size(); ++i) {
        const auto& s = g.sides[i];
        std::string side = i % 2 == 0 ? "left" : "right";
        std::string other = i % 2 == 0 ? "right" : "left";
        diffs.push_back({{"id", fmt::format("{}-{}", g.number, side)},
                         {"pairId", fmt::format("{}-{}", g.number, other)},
                         {"fileHolderId", 0},
                         {"blockHolderId", 0},
                         {"rangeGroupId", 0},
                         {"blockId_TARGET", g.number},
                         {"fullFilepath", s.path},
                         {"old", nullptr},
                         {"new", {{"lineFrom", s.line_from}, {"lineTo", s.line_to}}},
                         {"modified", false}});
    }
    OrderedJson metrics = {{"pickupPointVersion", 1},
                           {"pickupPointNotLog", 1000},
                           {"pickupPointLog", g.pickup_point_log},
                           {"pickupPointLevel", g.pickup_point_level},
                           {"similarityScore", g.similarity_score},
                           {"similarStatements", g.similar_statements}};
    OrderedJson doc = {{"dataType", "OneSideModification"},
                       {"version", "1.0.0.0"},
                       {"key", fmt::format("{}-L", g.number)},
                       {"originalTargetPath", ""},
                       {"repoPath", ""},
                       {"charEncoding", "utf8"},
                       {"fullScreenshotpath", ""},
                       {"langFamily", ""},
                       {"avgMetrix", metrics},
                       {"maxMetrix", metrics},
                       {"analyzedAtMsec", analyzed_at_msec},
                       {"commitHash", commit_hash},
                       {"commitAtMsec", analyzed_at_msec},
                       {"prevAnalyzedAtMsec", nullptr},
                       {"prevCommitHash", nullptr},
                       {"prevCommitAtMsec", nullptr},
                       {"cpdGroupEx", cpd_group_ex},
                       {"inconsistent", g.inconsistent},
                       {"issueLevel", g.issue_level},
                       {"sameAsParent", g.same_as_parent},
                       {"cpdSsList", OrderedJson::array()},
                       {"cpdSsFiles_OLD", OrderedJson::array()},
                       {"cpdSsFiles_NEW", OrderedJson::array()},
                       {"appFileDiffs", diffs},
                       {"appFileDiffGroups_MODIFIED", OrderedJson::array()},
                       {"appFileDiffGroups_UN_MODIFIED", OrderedJson::array()}};
    return doc.dump();
}

// filelist.json with this status and these group file paths (full paths, as listed).
inline std::string filelist_json(const std::string& status,
                                 const std::vector<std::string>& group_paths,
                                 const std::string& commit_hash, int64_t started_at_msec,
                                 std::optional<int64_t> commit_at_msec = std::nullopt) {
    OrderedJson groups = OrderedJson::array();
    for (const auto& p : group_paths) groups.push_back({{"filepath", p}});
    const bool placeholder = status == "notGitRepository" || status == "commitHashNotChanged";
    const uint32_t n = placeholder ? 0 : uint32_t(group_paths.size());
    OrderedJson overview = {
        {"startedAt", "2024/3/5 14:07:09"},
        {"startedAtMsec", started_at_msec},
        {"endedAt", "2024/3/5 14:07:10"},
        {"endedAtMsec", started_at_msec + (placeholder ? 0 : 1000)},
        {"aborted", placeholder},
        {"totalBlockCnt", n},
        {"filteredBlockCnt", n},
        {"totalCpdGroupCnt", n},
        {"filteredCpdGroupCnt", n},
        {"totalStmtCnt", placeholder ? 0 : 100},
        {"totalCpdStmtCnt", placeholder ? 0 : 24},
        {"totalCpdRatio", placeholder ? 0.0 : 0.24},
        {"fileTypeInfoList", OrderedJson::array()},
        {"commitHash", commit_hash},
        {"commitAtMsec", commit_at_msec ? Json(*commit_at_msec) : Json(nullptr)}};
    OrderedJson doc = {{"files", OrderedJson::array()},
                       {"cloneFiles", OrderedJson::array()},
                       {"oneSideModificationFiles", OrderedJson::array()},
                       {"groupCpdFiles", OrderedJson::array()},
                       {"groupCpdSsFiles", groups},
                       {"suspendedReasons", nullptr},
                       {"analysisOverview", overview},
                       {"repoName", ""},
                       {"branchName", ""},
                       {"analysisStatus", status}};
    return doc.dump();
}

inline constexpr int64_t kEngineStartedAtMsec = 1709615229042;  // 2024-03-05 05:07:09.042 UTC
inline constexpr const char* kEngineStartedLocal = "2024-03-05_14-07-09_042";

// Only filelist.json, with a status that lists no group ("repoNotModified", "error",
// "notGitRepository", "commitHashNotChanged", or any text).
inline std::vector<EngineFile> status_output(const EngineRun& run, const std::string& status) {
    return {{"filelist.json", filelist_json(status, {}, run.commit_hash, kEngineStartedAtMsec)}};
}

// One group file per group, then filelist.json "analyzed" listing them.
inline std::vector<EngineFile> analyzed_output(const EngineRun& run,
                                               const std::vector<EngineGroup>& groups) {
    std::vector<EngineFile> files;
    std::vector<std::string> paths;
    for (const auto& g : groups) {
        std::string name = group_file_name(kEngineStartedLocal, g.number);
        files.push_back({name, group_file_json(g, kEngineStartedAtMsec, run.commit_hash)});
        paths.push_back(join_outdir(run.outdir(), name));
    }
    files.push_back({"filelist.json", filelist_json("analyzed", paths, run.commit_hash,
                                                    kEngineStartedAtMsec, kEngineStartedAtMsec)});
    return files;
}

// ---- the page

// The id of a run route "/analysis/{id}/run", or nothing.
inline std::optional<std::string> run_id_of(const std::string& route) {
    const std::string head = "/analysis/", tail = "/run";
    if (route.size() <= head.size() + tail.size() || route.rfind(head, 0) != 0 ||
        route.compare(route.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    return route.substr(head.size(), route.size() - head.size() - tail.size());
}

// The route of "window.location.href='<escaped>'", unescaped; nothing for another script.
inline std::optional<std::string> navigation_target(const std::string& script) {
    const std::string head = "window.location.href='";
    if (script.rfind(head, 0) != 0 || script.size() < head.size() + 1 || script.back() != '\'')
        return std::nullopt;
    std::string route;
    for (size_t i = head.size(); i + 1 < script.size(); ++i) {
        if (script[i] == '\\' && i + 2 < script.size()) ++i;
        route += script[i];
    }
    return route;
}

class EnginePage {
  public:
    explicit EnginePage(const std::filesystem::path& socket_path,
                        const std::string& window = "analysis")
        : client_(socket_path) {
        if (!client_.connected()) return;
        client_.send(Json{{"attach", window}});
        auto answer = client_.read();
        if (answer && answer->contains("attached")) {
            attached_ = true;
            route_ = answer->value("route", "");
        }
    }

    // For a program that is still starting: tries to attach until the window is there.
    static std::unique_ptr<EnginePage> attach_when_ready(
        const std::filesystem::path& socket_path,
        std::chrono::milliseconds timeout = std::chrono::seconds(20),
        const std::string& window = "analysis") {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto page = std::make_unique<EnginePage>(socket_path, window);
            if (page->attached()) return page;
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool attached() const { return attached_; }
    // The route the page shows: from the attach answer, then from each navigation.
    const std::string& route() const { return route_; }
    PageClient& client() { return client_; }
    // Messages that were not answers, in arrival order.
    const std::vector<Json>& others() const { return others_; }

    // Waits for a run route (the current one counts, unless this page has played it already);
    // nothing after the timeout.
    std::optional<std::string> wait_for_run(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!run_id_of(route_) || run_id_of(route_) == played_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = client_.read(left);
            if (!m) return std::nullopt;
            keep(*m);
        }
        return run_id_of(route_);
    }

    // Waits for the next navigation script and answers its route.
    std::optional<std::string> wait_for_navigation(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = client_.read(left);
            if (!m) return std::nullopt;
            if (keep(*m)) return route_;
        }
    }

    // Sends one command and waits for its answer.
    EngineAnswer call(const std::string& command, Json args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const int64_t id = ++next_id_;
        client_.send(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}});
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = left.count() > 0 ? client_.read_line(left) : std::nullopt;
            if (!line) return {command, false, Json("no answer from the application"), {}};
            Json m = Json::parse(*line);
            if (m.contains("id") && m["id"] == id) {
                if (m.contains("ok")) return {command, true, m["ok"], *line};
                return {command, false, m.value("err", Json()), *line};
            }
            keep(m);
        }
    }

    EngineRun play(const EngineScript& script) {
        EngineRun run;
        auto id = wait_for_run(script.wait_for_route);
        if (!id) {
            run.failure = "no run route";
            return run;
        }
        run.analysis_id = *id;
        played_ = *id;
        run.route = route_;
        const Json run_arg = {{"analysisId", run.analysis_id}};
        if (!step(run, "wt_get_analysis_env", run_arg)) return run;
        run.env = run.answers.back().value;
        if (!step(run, "wt_ping", run_arg)) return run;
        for (const auto& [level, message] : script.console_log)
            if (!step(run, "wt_console_log", {{"level", level}, {"message", message}})) return run;
        if (script.read_tree && !read_tree(run)) return run;
        if (script.output) {
            for (const auto& f : script.output(run)) {
                const bool absolute = !f.name.empty() && f.name.front() == '/';
                Json args = {{"fullpath", absolute ? f.name : join_outdir(run.outdir(), f.name)},
                             {"content", f.content}};
                if (!step(run, "wt_write_file", args)) return run;
            }
        }
        switch (script.ending) {
            case EngineEnding::Complete:
                step(run, "wt_completion_analysis", run_arg);
                break;
            case EngineEnding::Abort:
                step(run, "wt_abort",
                     {{"analysisId", run.analysis_id}, {"message", script.message}});
                break;
            case EngineEnding::Exit:
                step(run, "wt_exit",
                     {{"analysisId", run.analysis_id}, {"message", script.message}});
                break;
            case EngineEnding::Silent:
                break;
        }
        return run;
    }

  private:
    // Keeps a message that is not an answer; true when it was a navigation.
    bool keep(const Json& m) {
        others_.push_back(m);
        if (!m.contains("eval") || !m["eval"].is_string()) return false;
        auto target = navigation_target(m["eval"].get<std::string>());
        if (!target) return false;
        route_ = *target;
        return true;
    }

    bool step(EngineRun& run, const std::string& command, Json args) {
        run.answers.push_back(call(command, std::move(args)));
        if (run.answers.back().ok) return true;
        run.failure = command + ": " + run.answers.back().value.dump();
        return false;
    }

    bool read_tree(EngineRun& run) {
        const std::string target = run.env.value("target", "");
        if (!step(run, "wt_get_head_info", {{"fullpath", target + "/.git"}})) return false;
        run.commit_hash = run.answers.back().value.value("commitHash", "");
        std::vector<std::string> folders = {""};
        while (!folders.empty()) {
            std::string folder = folders.back();
            folders.pop_back();
            Json args = {
                {"repoPath", target}, {"commitHash", run.commit_hash}, {"relativePath", folder}};
            if (!step(run, "wt_read_git_entries", args)) return false;
            for (const auto& e : Json(run.answers.back().value)) {
                std::string path = e.value("relativePath", "");
                if (e.value("isDirectory", false)) {
                    folders.push_back(path);
                    continue;
                }
                Json file = {{"repoPath", target},
                             {"commitHash", run.commit_hash},
                             {"relativePath", path},
                             {"charEncoding", run.env.value("charEncoding", "utf8")}};
                if (!step(run, "wt_read_git_file_as_text", file)) return false;
                run.tree[path] = run.answers.back().value.get<std::string>();
            }
        }
        return true;
    }

    PageClient client_;
    bool attached_ = false;
    std::string route_;
    std::vector<Json> others_;
    std::optional<std::string> played_;  // the id of the last run played
    int64_t next_id_ = 0;
};

}  // namespace tw::test
