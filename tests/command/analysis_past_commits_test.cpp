/*
 * Builds small git histories with fixed commit times and checks which past commits the daily and
 * the evenly spread listings pick, which branch they name and how they fail. A test hands
 * make_history a list of times, gets the commit ids back in that order, and compares
 * ids_of(result) with ids chosen by index. The clock is pinned to noon on 2024-06-15 UTC and the
 * fixture sets TZ to UTC, so dates and day limits do not depend on the machine. The newest commit,
 * the tip, is expected to be left out of the listings.
 */
#include "command/analysis/past_commits.h"

#include <gtest/gtest.h>

#include "analysis_test_util.h"

namespace tw::command::analysis {
namespace {

using test::commit_at;
using test::git;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

constexpr int64_t kDay = 86400;
constexpr int64_t kMidnight = 1718409600;  // 2024-06-15 00:00:00 UTC
const FixedClock kNoon(TimePoint(std::chrono::seconds(kMidnight + 12 * 3600)));

// A time `days` before today's midnight (UTC), at `hour`.
int64_t day_at(int days, double hour) {
    // The cast keeps the sign, so a negative hour reaches into the day before: day_at(5, -0.5) is
    // kMidnight - 432000 - 1800, which is 23:30 on June 9.
    return kMidnight - days * kDay + int64_t(hour * 3600);
}

// Commits at the given times, oldest first as listed; returns their ids in the same order.
std::vector<std::string> make_history(const std::filesystem::path& repo,
                                      const std::vector<int64_t>& times,
                                      const std::string& branch = "main") {
    test::git_init(repo, branch);
    std::vector<std::string> ids;
    // Commits build on one another, so the last time given becomes the tip of the branch.
    for (int64_t t : times) ids.push_back(commit_at(repo, t));
    return ids;
}

std::vector<std::string> ids_of(const PastCommitInfo& info) {
    std::vector<std::string> out;
    for (const auto& c : info.commit_info_list) out.push_back(c.id);
    return out;
}

// The rows with enough commits fit k * gathered / count, rounded down, minus 1, for k from 1 to
// count. For 10 and 3 that is 3 - 1, 6 - 1 and 10 - 1, so the last index is the oldest commit
// gathered.
TEST(SpreadIndices, SpreadsTheCountOverTheGatheredCommits) {
    struct Case {
        size_t gathered;
        // May exceed gathered; the result is then 0 up to gathered - 1. The row with 2^40 shows
        // that the size follows the commits and not the count.
        uint64_t count;
        std::vector<size_t> taken;
    } cases[] = {
        {0, 3, {}},
        {1, 3, {0}},
        {2, 3, {0, 1}},
        {10, 3, {2, 5, 9}},
        {89, 3, {28, 58, 88}},
        {5, 12, {0, 1, 2, 3, 4}},
        {365, 12, {29, 59, 90, 120, 151, 181, 211, 242, 272, 303, 333, 364}},
        {7, 0, {}},
        {3, uint64_t(1) << 40, {0, 1, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(spread_indices(c.gathered, c.count), c.taken) << c.gathered << "/" << c.count;
}

class PastCommits : public ::testing::Test {
  protected:
    // The listings group commits by local date, so the zone has to be fixed. A test can nest
    // another ScopedEnv over this one.
    ScopedEnv tz_{"TZ", "UTC0"};
    TempDir dir_;
    std::string repo() const { return dir_.str() + "/repo"; }
};

TEST_F(PastCommits, OnePerDaySkippingTheTip) {
    // Oldest first: 40 days back, 3 days back, two a day back, then three today with the tip.
    auto ids = make_history(repo(), {day_at(40, 0), day_at(3, 1), day_at(1, 5), day_at(1, 20),
                                     day_at(0, 8), day_at(0, 9), day_at(0, 10)});
    // ids[6] is the tip. Of two commits on one date the newer stays, so ids[5] hides ids[4] and
    // ids[3] hides ids[2].
    auto r = get_past_commit_info_list(repo(), 30, kNoon);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->branch_name, "main");
    // The commit after the tip shares its date and is still listed; fewer than ten are listed
    // so the one before the cutoff is too.
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{ids[5], ids[3], ids[1], ids[0]}));
    EXPECT_EQ(r->commit_info_list[0].time_sec, day_at(0, 9));

    // A span of zero days is a valid request: the branch is still named, and the rule that fills
    // up to ten with older commits does not apply.
    auto none = get_past_commit_info_list(repo(), 0, kNoon);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->branch_name, "main");
    EXPECT_TRUE(none->commit_info_list.empty());
}

TEST_F(PastCommits, TheCutoffAppliesOnceTenAreListed) {
    // ids[0] to ids[10] are 60 to 50 days back, ids[11] to ids[22] are 12 to 1 days back, and
    // ids[23] is the tip.
    std::vector<int64_t> times;
    for (int d = 60; d >= 50; --d) times.push_back(day_at(d, 12));  // before the cutoff
    for (int d = 12; d >= 1; --d) times.push_back(day_at(d, 12));   // within 30 days
    times.push_back(day_at(0, 11));                                 // the tip
    auto ids = make_history(repo(), times);
    auto r = get_past_commit_info_list(repo(), 30, kNoon);
    ASSERT_TRUE(r.ok());
    // Ten are reached within the 30 days, so listing goes on to the cutoff and stops before
    // ids[10], 50 days back.
    EXPECT_EQ(r->commit_info_list.size(), 12u);
    EXPECT_EQ(r->commit_info_list.back().id, ids[11]);  // 12 days back

    // With a one-day span all but the first are older: the ten newest after the tip, no more.
    auto old = get_past_commit_info_list(repo(), 1, kNoon);
    ASSERT_TRUE(old.ok());
    ASSERT_EQ(old->commit_info_list.size(), 10u);
    // ids[22] lies exactly one day before kNoon; ids[13], the tenth listed, is 10 days back.
    EXPECT_EQ(old->commit_info_list.front().id, ids[22]);
    EXPECT_EQ(old->commit_info_list.back().id, ids[13]);
}

TEST_F(PastCommits, DatesAreLocal) {
    // 23:30 and 00:30 UTC fall on two UTC dates but on one date nine hours east.
    auto ids = make_history(repo(), {day_at(5, -0.5), day_at(5, 0.5), day_at(0, 1)});
    auto utc = get_past_commit_info_list(repo(), 30, kNoon);
    ASSERT_TRUE(utc.ok());
    EXPECT_EQ(ids_of(*utc), (std::vector<std::string>{ids[1], ids[0]}));
    // POSIX offsets count westwards, so JST-9 is nine hours ahead of UTC. The two commits move to
    // 08:30 and 09:30 on June 10, and the newer one stands for that date.
    ScopedEnv tz("TZ", "JST-9");
    auto jst = get_past_commit_info_list(repo(), 30, kNoon);
    ASSERT_TRUE(jst.ok());
    EXPECT_EQ(ids_of(*jst), (std::vector<std::string>{ids[1]}));
}

TEST_F(PastCommits, EvenSpreadOverTheLastDays) {
    std::vector<int64_t> times{day_at(80, 0), day_at(70, 0)};  // before the 60-day window
    // One commit a day makes ids[2] to ids[11]. Ten gathered with three asked for is the {10, 3}
    // row of SpreadIndices.
    for (int d = 50; d >= 41; --d) times.push_back(day_at(d, 0));
    times.push_back(day_at(0, 1));  // the tip
    auto ids = make_history(repo(), times);
    LogCapture log;
    auto r = get_past_commit_info_list_every_other(repo(), 60, 3, kNoon);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->branch_name, "main");
    // Gathered newest first without the tip: ids[11] .. ids[2]; indices 2, 5 and 9 are taken.
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{ids[9], ids[6], ids[2]}));
    auto json = wt_get_past_commit_info_list_every_other(repo(), 60, 3, kNoon);
    ASSERT_TRUE(json.ok());
    // ids[2] is 50 days back and the following ids are a day newer at a time, which puts ids[9] at
    // 43.
    EXPECT_EQ((*json)["commitInfoList"][0],
              (Json{{"id", ids[9]}, {"timeSec", int32_t(day_at(43, 0))}}));

    auto none = get_past_commit_info_list_every_other(repo(), 60, 0, kNoon);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->branch_name, "main");
    EXPECT_TRUE(none->commit_info_list.empty());
}

// The rows fix the order of choice: the branch origin/HEAD points to if a local branch has that
// name, then main, then master, then the branch HEAD is on. "main before master" leaves HEAD on
// master, so main cannot have been picked through HEAD.
TEST_F(PastCommits, DefaultBranchChoice) {
    struct Case {
        const char* what;
        std::string init_branch;
        std::string setup;  // git arguments run after the first commit, ";"-separated
        std::string expected;
    } cases[] = {
        {"origin default with a local branch", "main",
         "branch feature;update-ref refs/remotes/origin/feature HEAD;"
         "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/feature",
         "feature"},
        {"origin default without a local branch", "main",
         "update-ref refs/remotes/origin/feature HEAD;"
         "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/feature",
         "main"},
        {"master", "master", "branch other", "master"},
        {"main before master", "master", "branch main", "main"},
        {"whatever HEAD is on", "work", "", "work"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const auto repo = dir_.path() / std::to_string(n++);
        make_history(repo, {day_at(3, 0), day_at(0, 1)}, c.init_branch);
        std::string setup = c.setup;
        // The loop step runs after the body has set pos. "a;b" runs a, erases two characters, runs
        // b, and then npos erases the rest and ends the loop.
        for (size_t pos; !setup.empty(); setup.erase(0, pos == std::string::npos ? pos : pos + 1)) {
            pos = setup.find(';');
            git(repo, setup.substr(0, pos));
        }
        auto daily = get_past_commit_info_list(repo.string(), 30, kNoon);
        ASSERT_TRUE(daily.ok()) << c.what << ": " << daily.error().message();
        EXPECT_EQ(daily->branch_name, c.expected) << c.what;
        // The added refs point at the same commit as HEAD, so the count is one for any choice: two
        // commits less the tip.
        EXPECT_EQ(daily->commit_info_list.size(), 1u) << c.what;
        auto condition = wt_get_retro_condition(repo.string());
        ASSERT_TRUE(condition.ok());
        EXPECT_EQ(*condition, (Json{{"days", 90}, {"cnt", 2}})) << c.what;
    }
}

TEST_F(PastCommits, EmptyRepositoryHasNoBranch) {
    // HEAD has no commit to point at yet; this counts as success with an empty branch name, not as
    // an error.
    test::git_init(repo());
    for (auto r : {get_past_commit_info_list(repo(), 30, kNoon),
                   get_past_commit_info_list_every_other(repo(), 90, 3, kNoon)}) {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(to_json(*r), (Json{{"branchName", ""}, {"commitInfoList", Json::array()}}));
    }
    EXPECT_EQ(*wt_get_retro_condition(repo()), (Json{{"days", 0}, {"cnt", 0}}));
}

TEST_F(PastCommits, DetachedHeadIsNoBranch) {
    // The branch must not be called main or master: those are looked for before HEAD, and the
    // listings would then succeed.
    make_history(repo(), {day_at(3, 0), day_at(0, 1)}, "work");
    git(repo(), "checkout -q --detach");
    EXPECT_EQ(*wt_get_retro_condition(repo()), (Json{{"days", 90}, {"cnt", 2}}));
    LogCapture log;
    const std::string prefix = "failed to get past commit info list. " + repo() + " error[";
    auto daily = get_past_commit_info_list(repo(), 30, kNoon);
    ASSERT_FALSE(daily.ok());
    // rfind with position 0 can match at the start alone, so this is a "starts with" test that
    // leaves the rest of the text open.
    EXPECT_EQ(daily.error().message().rfind(prefix, 0), 0u) << daily.error().message();
    auto spread = get_past_commit_info_list_every_other(repo(), 90, 3, kNoon);
    ASSERT_FALSE(spread.ok());
    EXPECT_EQ(spread.error().message().rfind(
                  prefix + "failed to call branch.name\n\nCaused by:\n    ", 0),
              0u)
        << spread.error().message();
    // A failed call logs one record with the same text as the error it returns, here in call
    // order.
    EXPECT_EQ(log.errors(),
              (std::vector<std::string>{daily.error().message(), spread.error().message()}));
}

TEST_F(PastCommits, FailuresOfTheRepositoryAndTheRange) {
    const std::string missing = dir_.str() + "/none";
    const std::string prefix = "failed to get past commit info list. " + missing + " error[";
    auto daily = wt_get_past_commit_info_list(missing, 30, kNoon);
    ASSERT_FALSE(daily.ok());
    EXPECT_EQ(daily.error().message().rfind(prefix, 0), 0u);
    auto spread = wt_get_past_commit_info_list_every_other(missing, 90, 3, kNoon);
    ASSERT_FALSE(spread.ok());
    EXPECT_EQ(spread.error().message().rfind(
                  prefix + "failed to open_bare " + missing + "/.git\n\nCaused by:\n    ", 0),
              0u)
        << spread.error().message();
    auto condition = wt_get_retro_condition(missing);
    ASSERT_FALSE(condition.ok());
    EXPECT_EQ(condition.error().message().rfind("failed to get retro condition. error[", 0), 0u);

    // The repository has to be usable here, so that the failure comes from the range: UINT64_MAX
    // days must give an error and not wrap round to some other cutoff.
    make_history(repo(), {day_at(3, 0), day_at(0, 1)});
    auto far = get_past_commit_info_list(repo(), UINT64_MAX, kNoon);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().message().rfind(
                  "failed to get past commit info list. " + repo() + " error[", 0),
              0u);
}

}  // namespace
}  // namespace tw::command::analysis
