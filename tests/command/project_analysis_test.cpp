// Starting analyses: the retro series and its 48-hour budget, the choice of past commits by the
// retro code, and the scheduled choice of a project, each with a recording run in place of the
// analysis run and a clock that moves only when a run takes time.
#include "command/project_analysis/project_analysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "command/analysis/past_commits.h"
#include "command/analysis_test_util.h"
#include "database/db_test_util.h"
#include "entities/entity_test_util.h"
#include "entities/project_analysis_history.h"
#include "recording_emitter.h"

namespace tw::command::project_analysis {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

using test::RecordingEmitter;

// The direct loop tests look at the target hashes and the number of calls, so the other inputs can
// keep their defaults.
const RunInputs kDefaultInputs;

// A run that takes the given whole seconds on a manual clock and fails where told.
struct FakeRuns {
    // Only fn() moves this, so the elapsed time is exactly the sum of the seconds that secs hands
    // out.
    std::chrono::steady_clock::time_point t{};
    // Holds the inputs in call order, failed calls included. Its size is the index of the next
    // call, so clearing it restarts the numbering that secs and fail_at use.
    std::vector<RunInputs> calls;
    std::function<int64_t(size_t call)> secs = [](size_t) { return 0; };
    std::optional<size_t> fail_at;  // index of the call that fails

    // Both returned callables hold a pointer to this object and not a copy, so they see later
    // settings, and the object must outlive them and stay where it is.
    SteadyNow clock() {
        return [this] { return t; };
    }
    RunFn fn() {
        return [this](const RunInputs& in) -> Status {
            size_t i = calls.size();
            // Recording and time come before the failure check, so a failing run still counts as a
            // call and uses up its seconds.
            calls.push_back(in);
            t += std::chrono::seconds(secs(i));
            if (fail_at && *fail_at == i) return Error("Analysis result was error : boom");
            return {};
        };
    }
    std::vector<std::string> hashes() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.target_commit_hash);
        return out;
    }
};

// Gives n targets, the last with an empty hash: for n = 4 they are c1, c2, c3 and "". An n of 0
// gives the same single empty target as 1.
std::vector<std::string> numbered_targets(size_t n) {
    std::vector<std::string> t;
    for (size_t i = 1; i < n; ++i) t.push_back("c" + std::to_string(i));
    t.emplace_back();  // the current state
    return t;
}

// 1-based positions of the targets that ran.
std::vector<size_t> positions(const FakeRuns& runs, const std::vector<std::string>& targets) {
    std::vector<size_t> out;
    // The lookup is by value, so the targets must differ from one another. A hash that is not in
    // the list shows as the list's size plus 1, for example 92 for 91 targets.
    for (const auto& h : runs.hashes())
        out.push_back(std::find(targets.begin(), targets.end(), h) - targets.begin() + 1);
    return out;
}

// A row gives the rule a 0-based index j into n targets, the seconds gone and the run times so
// far, and expects the index of the target to run next. A result equal to j skips nothing, and n -
// 1 is the final target.
TEST(BudgetRule, TableOfCases) {
    struct Case {
        const char* what;
        size_t j, n;
        int64_t elapsed;
        // The seconds of the first run, then a list of those of the later runs, which is still
        // empty when j is 1.
        RetroDurations d;
        size_t want;
    };
    // The budget of 48 hours is 172,800 seconds. In the fifth row the run times 172,000 + 800 use
    // it up, so index 2 jumps to 49. In the sixth, three hour-long runs are done and index 4 moves
    // to 5, as in the loop test below. In the last, the elapsed time is 0, so the run times alone
    // force the jump to 9.
    const Case cases[] = {
        {"first two always run", 1, 50, 100, {100, {}}, 1},
        {"budget spent: only the final target", 1, 50, kRetroBudgetSecs + 1, {10, {}}, 49},
        {"exactly the budget is not spent", 0, 50, kRetroBudgetSecs, {}, 0},
        {"estimate below one target", 2, 50, 110, {10, {100}}, 2},
        {"nothing left after the first two", 2, 50, 10, {172'000, {800}}, 49},
        {"skip counted from a, n - j and R", 4, 91, 3 * 3600, {3600, {3600, 3600}}, 5},
        {"skip never passes the final target", 5, 10, 0, {100'000, {72'000}}, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(apply_budget_rule(c.j, c.n, c.elapsed, c.d), c.want) << c.what;
}

TEST(RetroLoop, HourLongRunsOverNinetyOneTargetsSkipEveryOtherOne) {
    LogCapture logs;
    FakeRuns runs;
    runs.secs = [](size_t) { return 3600; };
    auto targets = numbered_targets(91);
    ASSERT_TRUE(run_targets(targets, false, kDefaultInputs, runs.fn(), runs.clock()).ok());

    // Positions 1 and 2, the 44 even ones from 4 to 90, then 91 make 47 runs. At an hour each they
    // take 47 hours, which stays inside the budget, while all 91 would not.
    std::vector<size_t> want{1, 2};
    for (size_t p = 4; p <= 90; p += 2) want.push_back(p);
    want.push_back(91);
    EXPECT_EQ(positions(runs, targets), want);
    ASSERT_EQ(want.size(), 47u);

    // Messages with " at " in them are left out, so that exactly one line per run remains to be
    // counted.
    std::vector<std::string> firsts;
    for (const auto& l : logs.at(log::Level::Info))
        if (l.message.find("analyzing past resources ") != std::string::npos &&
            l.message.find(" at ") == std::string::npos)
            firsts.push_back(l.message);
    ASSERT_EQ(firsts.size(), 47u);
    EXPECT_EQ(firsts[0], "1th analyzing past resources 1/91. (skipped 0)");
    // The leading number counts runs and the fraction gives the position: the third run is target
    // 4 because target 3 was passed over.
    EXPECT_EQ(firsts[2], "3th analyzing past resources 4/91. (skipped 1)");
    EXPECT_EQ(firsts[45], "46th analyzing past resources 90/91. (skipped 1)");
    // Target 91 directly follows 90, so the number is 0 again: it counts the targets passed over
    // since the previous run, not a total.
    EXPECT_EQ(firsts[46], "47th analyzing past resources 91/91. (skipped 0)");
}

TEST(RetroLoop, ShortRunsSkipNothingAndALongFirstRunLeavesOnlyTheFinalTarget) {
    {
        FakeRuns runs;
        // The 50 runs together take 10 + 49 * 100 = 4,910 seconds, far below the budget, so no
        // target is dropped.
        runs.secs = [](size_t i) { return i == 0 ? 10 : 100; };
        auto targets = numbered_targets(50);
        ASSERT_TRUE(run_targets(targets, false, kDefaultInputs, runs.fn(), runs.clock()).ok());
        EXPECT_EQ(runs.calls.size(), 50u);
    }
    {
        LogCapture logs;
        FakeRuns runs;
        // The extra second matters, since a budget that is exactly used up does not count as
        // spent. Targets 2 to 19 are then passed over, which gives the 18 in the message.
        runs.secs = [](size_t i) { return i == 0 ? kRetroBudgetSecs + 1 : 1; };
        auto targets = numbered_targets(20);
        ASSERT_TRUE(run_targets(targets, false, kDefaultInputs, runs.fn(), runs.clock()).ok());
        EXPECT_EQ(positions(runs, targets), (std::vector<size_t>{1, 20}));
        bool reported = false;
        for (const auto& l : logs.at(log::Level::Info))
            reported = reported || l.message == "2th analyzing past resources 20/20. (skipped 18)";
        EXPECT_TRUE(reported);
    }
}

TEST(RetroLoop, SpreadModeNeverSkipsAndAFailureStopsTheSeries) {
    FakeRuns spread;
    // Each run uses the whole budget, so the four take 192 hours. Under the normal rule c3 would
    // be dropped, with 96 hours gone before it.
    spread.secs = [](size_t) { return kRetroBudgetSecs; };
    auto four = numbered_targets(4);
    ASSERT_TRUE(run_targets(four, true, kDefaultInputs, spread.fn(), spread.clock()).ok());
    EXPECT_EQ(spread.hashes(), four);

    FakeRuns failing;
    // Index 2 is the third call. It is recorded before it fails, so a count of three shows that
    // the last three targets were not tried.
    failing.fail_at = 2;
    auto st =
        run_targets(numbered_targets(6), false, kDefaultInputs, failing.fn(), failing.clock());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Analysis result was error : boom");
    EXPECT_EQ(failing.calls.size(), 3u);
}

// Starts analyses on a migrated database and real repositories in a temporary folder, while the
// run and the clock are fakes.
class StartAnalysis : public test::MigratedDb {
  protected:
    // The project's folder is the repository itself, so a selection reads the commits that the
    // test makes there.
    int64_t git_project(const std::filesystem::path& repo) {
        entities::NewProject p;
        p.name = "g";
        p.original_directory_path = p.directory_path = repo.string();
        p.target_type = entities::ProjectTargetTypeEnum::Git;
        p.languages = "cf";
        return entities::project::create((*pool_), p).value();
    }
    int64_t copied_project(const std::string& path) {
        entities::NewProject p;
        p.name = "c";
        p.original_directory_path = path;
        p.directory_path = path + "-snapshot";  // no repository there
        p.target_type = entities::ProjectTargetTypeEnum::NotGit;
        return entities::project::create((*pool_), p).value();
    }
    Result<Json> start(const RunInputs& r) {
        return start_project_analysis(events_ptr(), "main", (*pool_), r, runs_.fn(), runs_.clock());
    }
    test::TempDir dir_;
    // The empty owner gives a pointer that does not own events_: nothing is deleted when the last
    // copy goes, so the fixture must outlive its users.
    std::shared_ptr<EventEmitter> events_ptr() {
        return std::shared_ptr<EventEmitter>(std::shared_ptr<void>(), &events_);
    }
    RecordingEmitter events_;
    FakeRuns runs_;
};

TEST_F(StartAnalysis, CopiedProjectsAndOtherCodesMakeOneRunOfTheCurrentState) {
    const int64_t copied = copied_project((dir_ / "plain").string());
    test::git_init(dir_ / "repo");
    // A commit older than the tip means that the single run expected below is not due to an empty
    // history.
    test::commit_at(dir_ / "repo", std::time(nullptr) - 86'400);
    test::commit_at(dir_ / "repo", std::time(nullptr));
    const int64_t git = git_project(dir_ / "repo");

    struct Case {
        int64_t project;
        uint32_t code;
    };
    // The copied project gets a code that does select commits for a git project, while the git
    // project gets codes that lead to no selection.
    for (Case c :
         {Case{copied, kRetroAmapTimes}, Case{git, 0}, Case{git, 1}, Case{git, 10'000'000}}) {
        // The recorder is shared by the passes, so without this the count and index 0 below would
        // not belong to the current case.
        runs_.calls.clear();
        RunInputs r;
        r.project_id = c.project;
        r.retro_span_days = c.code;
        r.days_to_retro = 7;
        r.no_check_commit = true;
        auto answer = start(r);
        ASSERT_TRUE(answer.ok()) << c.code << " " << answer.error().message();
        EXPECT_TRUE(answer->is_null());
        ASSERT_EQ(runs_.calls.size(), 1u) << c.code;
        const RunInputs& in = runs_.calls[0];
        EXPECT_EQ(in.project_id, c.project);
        EXPECT_EQ(in.target_commit_hash, "");
        EXPECT_EQ(in.target_commit_branch, "");
        EXPECT_EQ(in.retro_span_days, c.code);  // the call's values, not the selection's
        EXPECT_EQ(in.days_to_retro, 7u);
        EXPECT_TRUE(in.no_check_commit);
        // This is the window name that start() passes, not a branch; the test itself leaves the
        // field unset.
        EXPECT_EQ(in.window, "main");
        EXPECT_FALSE(in.is_cli);
        EXPECT_FALSE(in.cli_output_dir_path);
    }
    EXPECT_TRUE(events_.sent().empty());
}

TEST_F(StartAnalysis, SpreadSelectionRunsOldestFirstThenTheCurrentState) {
    const auto repo = dir_ / "repo";
    test::git_init(repo);
    const int64_t now = std::time(nullptr);
    // Makes eleven commits, 80, 72 and so on down to 0 days old, oldest first so that the dates
    // rise along the history. The extra 60 seconds keep the newest one in the past.
    for (int d = 80; d >= 0; d -= 8) test::commit_at(repo, now - d * 86'400 - 60);
    const int64_t id = git_project(repo);

    // The expected commits come from the selection itself, so the test checks the order of the
    // runs and not which commits are picked.
    auto selected = analysis::get_past_commit_info_list_every_other(repo.string(), 90, 3);
    ASSERT_TRUE(selected.ok());
    ASSERT_EQ(selected->commit_info_list.size(), 3u);
    std::vector<std::string> want;
    // The selection lists the newest commit first, so it is read backwards to get the order of the
    // runs.
    for (auto it = selected->commit_info_list.rbegin(); it != selected->commit_info_list.rend();
         ++it)
        want.push_back(it->id);
    want.emplace_back();

    runs_.secs = [](size_t) { return kRetroBudgetSecs; };  // spread mode ignores the budget
    RunInputs r;
    r.project_id = id;
    r.retro_span_days = kRetro3TimesIn3Months;
    ASSERT_TRUE(start(r).ok());
    EXPECT_EQ(runs_.hashes(), want);
    // Here main is the repository's branch, and the run of the current state carries it too.
    for (const auto& c : runs_.calls) EXPECT_EQ(c.target_commit_branch, "main");
}

TEST_F(StartAnalysis, AnEmptySelectionStillRunsTheCurrentStateOnItsBranch) {
    const auto repo = dir_ / "repo";
    // A branch name other than main shows that the branch is read from the repository.
    test::git_init(repo, "trunk");
    test::commit_at(repo, std::time(nullptr));  // the tip alone: nothing to replay
    RunInputs r;
    r.project_id = git_project(repo);
    r.retro_span_days = kRetroAmapTimes;
    ASSERT_TRUE(start(r).ok());
    ASSERT_EQ(runs_.calls.size(), 1u);
    EXPECT_EQ(runs_.calls[0].target_commit_hash, "");
    EXPECT_EQ(runs_.calls[0].target_commit_branch, "trunk");
}

TEST_F(StartAnalysis, FailuresAnswerTheirTextsAndOnlyStartFailuresAreAnnounced) {
    // No such project.
    RunInputs missing;
    missing.project_id = 999;
    auto a = start(missing);
    ASSERT_FALSE(a.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the text open.
    EXPECT_EQ(a.error().message().rfind("project::get_one failed. ", 0), 0u);
    ASSERT_EQ(events_.sent().size(), 1u);
    EXPECT_EQ(events_.sent()[0].how, "all");
    EXPECT_EQ(events_.sent()[0].event, "finishAnalysisOnStart");
    EXPECT_EQ(events_.sent()[0].payload, Json(a.error().message()));

    // The selection fails: the folder is no repository.
    events_.clear();
    // The folder exists but is no repository, so the project is found and the failure comes from
    // the selection.
    std::filesystem::create_directories(dir_ / "norepo");
    RunInputs nogit;
    nogit.project_id = git_project(dir_ / "norepo");
    nogit.retro_span_days = kRetroAmapTimes;
    auto b = start(nogit);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message().rfind("wt_get_past_commit_info_list failed. \"failed to get", 0),
              0u)
        << b.error().message();
    // This code takes the spread selection, whose failure text names a different function.
    nogit.retro_span_days = kRetro12TimesIn1Year;
    auto c = start(nogit);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message().rfind("wt_get_past_commit_info_list_every_other failed. \"", 0),
              0u);
    EXPECT_EQ(events_.sent().size(), 2u);
    EXPECT_TRUE(runs_.calls.empty());

    // A run fails: "[Error] " and its message, and no event from here.
    events_.clear();
    test::git_init(dir_ / "repo");
    test::commit_at(dir_ / "repo", std::time(nullptr));
    // No call has been recorded yet, so index 0 is the coming run.
    runs_.fail_at = 0;
    RunInputs one;
    one.project_id = git_project(dir_ / "repo");
    auto d = start(one);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "[Error] Analysis result was error : boom");
    EXPECT_TRUE(events_.sent().empty());
}

// Unlike the fixture above, this one passes no clock: a scheduled start makes one run and has no
// series to time.
class ScheduledAnalysis : public test::MigratedDb {
  protected:
    Result<Json> schedule() {
        return scheduled_project_analysis(events_ptr(), "main", (*pool_), runs_.fn());
    }
    std::shared_ptr<EventEmitter> events_ptr() {
        return std::shared_ptr<EventEmitter>(std::shared_ptr<void>(), &events_);
    }
    RecordingEmitter events_;
    FakeRuns runs_;
};

TEST_F(ScheduledAnalysis, SkipsWithoutProjectsAndWhileAnyRowIsAnalyzing) {
    LogCapture logs;
    auto none = schedule();
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_null());

    const int64_t first = test::make_project((*pool_), "/src/a");
    const int64_t other = test::make_project((*pool_), "/src/b");
    // A row of another project, left by a run that is no longer going on, skips too.
    ASSERT_TRUE(entities::project_analysis_history::create((*pool_), other, "/log", "1.0.0").ok());
    // The analyzing row belongs to the second project, while the lower id would be chosen, so a
    // row of any project is enough to skip. A skip still answers ok.
    ASSERT_TRUE(schedule().ok());
    EXPECT_TRUE(runs_.calls.empty());
    ASSERT_EQ(logs.at(log::Level::Info).size(), 2u);
    EXPECT_EQ(logs.at(log::Level::Info)[0].message,
              "Schedule analysis has been skipped. No project found.");
    EXPECT_EQ(logs.at(log::Level::Info)[1].message,
              "Schedule analysis has been skipped. The project is already analyzing.");
    (void)first;
}

TEST_F(ScheduledAnalysis, RunsTheLowestIdWithDefaultsAndAnswersTheRunsBareMessage) {
    const int64_t a = test::make_project((*pool_), "/src/a");
    const int64_t b = test::make_project((*pool_), "/src/b");
    const int64_t c = test::make_project((*pool_), "/src/c");
    ASSERT_TRUE(entities::project::delete_one((*pool_), a).ok());  // the lowest id is now b
    (void)c;
    // Both rounds must pick the same project: the choice goes by id and does not take turns.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(schedule().ok());
    ASSERT_EQ(runs_.calls.size(), 2u);
    for (const RunInputs& in : runs_.calls) {
        EXPECT_EQ(in.project_id, b);
        EXPECT_EQ(in.target_commit_hash, "");
        EXPECT_EQ(in.target_commit_branch, "");
        EXPECT_EQ(in.days_to_retro + in.cnt_to_retro + in.retro_span_days, 0u);
        EXPECT_FALSE(in.no_check_commit);
        EXPECT_FALSE(in.disable_one_side_mod);
        EXPECT_EQ(in.window, "main");
    }
    // The two rounds above were calls 0 and 1, so the next one fails.
    runs_.fail_at = 2;
    auto failed = schedule();
    ASSERT_FALSE(failed.ok());
    // The message comes without the "[Error] " that start_project_analysis puts in front of a
    // failed run's text.
    EXPECT_EQ(failed.error().message(), "Analysis result was error : boom");
    EXPECT_TRUE(events_.sent().empty());
}

}  // namespace
}  // namespace tw::command::project_analysis
