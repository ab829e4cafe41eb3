/*
 * Picks past commits of a repository's default branch, either one per local day or a number of
 * them spread evenly over a period. Both ways open the repository, choose a branch, walk its
 * history by commit time from the newest and leave out the tip. A repository without a usable
 * branch gives an empty result, not an error. The present time comes from the Clock passed in.
 * Errors travel up to the public functions, which log them and add the repository path.
 */
#include "command/analysis/past_commits.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "util/log.h"
#include "util/text_util.h"

namespace tw::command::analysis {
namespace {

constexpr const char* kTarget = "twinscope::command::analysis";
constexpr int64_t kSecondsPerDay = 86'400;
// The first ten list entries are exempt from the cutoff, so a quiet repository still yields some
// history.
constexpr size_t kDailyMinBeforeCutoff = 10;
constexpr size_t kDailyMax = 1'001;
// The gathering loop tests with <=, so it can hold 1,000,001 commits; one is the tip, which is
// then removed, leaving 1,000,000.
constexpr size_t kSpreadGatherMax = 1'000'000;
// The range of dates handled, years -262144 to 262143: a cutoff beyond it fails.
constexpr int64_t kMinSeconds = -8'334'632'851'200;
constexpr int64_t kMaxSeconds = 8'210'298'412'799;

// name is the short form, such as main. A missing branch and a failed lookup both give null.
git::Reference lookup_local_branch(git_repository* repo, const std::string& name) {
    git_reference* ref = nullptr;
    if (git_branch_lookup(&ref, repo, name.c_str(), GIT_BRANCH_LOCAL) != 0) return nullptr;
    return git::Reference(ref);
}

// Follows origin's HEAD to the local branch of the same name: a target of
// refs/remotes/origin/develop gives the local branch develop. The result is null when origin has
// no HEAD recorded here or when develop has no local branch.
git::Reference origin_default_branch(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "refs/remotes/origin/HEAD") != 0) return nullptr;
    git::Reference origin_head(raw);
    // A direct reference has no symbolic target: the call below would return null, from which no
    // string_view may be built.
    if (git_reference_type(origin_head.get()) != GIT_REFERENCE_SYMBOLIC) return nullptr;
    const std::string_view prefix = "refs/remotes/origin/";
    // The view borrows from origin_head, which must stay alive until the name is copied below.
    std::string_view target = git_reference_symbolic_target(origin_head.get());
    if (target.substr(0, prefix.size()) != prefix) return nullptr;
    return lookup_local_branch(repo, std::string(target.substr(prefix.size())));
}

// The branch name as the lookup saw it, for the log line.
std::string branch_name_debug(git_reference* ref) {
    const char* name = nullptr;
    // Fails for a reference that is no branch, such as a detached HEAD; the text then carries the
    // error in place of a name.
    if (git_branch_name(&name, ref) != 0) return fmt::format("Err({})", git::last_error());
    if (!is_valid_utf8(name)) return "Ok(None)";
    return fmt::format("Ok(Some({}))", quoted_text(name));
}

// The branch's short name; `call_failed` wraps libgit2's error when given.
Result<std::string> branch_name(git_reference* ref, const char* call_failed) {
    const char* name = nullptr;
    // A detached HEAD is a real error here, unlike in branch_name_debug, so the whole request
    // fails when get_default_branch had to fall back to one.
    if (git_branch_name(&name, ref) != 0) {
        Error e(git::last_error());
        if (call_failed) e.context(call_failed);
        return e;
    }
    if (!is_valid_utf8(name)) return Error("failed to get branch name");
    return std::string(name);
}

// A walk newest first by commit time from the commit the name resolves to.
Result<git::Revwalk> walk_from(git_repository* repo, const std::string& name) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, name.c_str()) != 0) return Error(git::last_error());
    git::Object object(raw);
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT) != 0)
        return Error(git::last_error());
    git::Object commit(peeled);
    git_revwalk* walk = nullptr;
    if (git_revwalk_new(&walk, repo) != 0) return Error(git::last_error());
    // Frees the walker on the error path below. The walker refers to repo, which must outlive it.
    git::Revwalk owned(walk);
    if (git_revwalk_sorting(walk, GIT_SORT_TIME) != 0 ||
        git_revwalk_push(walk, git_object_id(commit.get())) != 0)
        return Error(git::last_error());
    return owned;
}

// Next commit of the walk with its committer time; nullopt at the end.
Result<std::optional<CommitInfo>> next_commit(git_revwalk* walk, git_repository* repo,
                                              int64_t& time) {
    git_oid oid;
    int rc = git_revwalk_next(&oid, walk);
    // The end of the walk is a nonzero code too, so it must be told apart before the error test.
    if (rc == GIT_ITEROVER) return std::optional<CommitInfo>();
    if (rc != 0) return Error(git::last_error());
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &oid) != 0) return Error(git::last_error());
    git::Commit commit(raw);
    // The caller gets the full 64-bit time for its cutoff and date tests, while the record keeps
    // 32 bits of it. The exits above leave time as it was.
    time = git_commit_time(commit.get());
    return std::optional<CommitInfo>(CommitInfo{git_oid_tostr_s(&oid), static_cast<int32_t>(time)});
}

Result<std::tm> local_tm(int64_t seconds, const char* failure) {
    std::tm tm{};
    time_t t = static_cast<time_t>(seconds);
    // Both ends of the range are accepted. failure is the caller's text for a time outside it or
    // one that localtime_r rejects.
    if (seconds < kMinSeconds || seconds > kMaxSeconds || !localtime_r(&t, &tm))
        return Error(failure);
    return tm;
}

Result<int64_t> local_midnight(int64_t now) {
    TW_ASSIGN_OR_RETURN(std::tm tm, local_tm(now, "failed to with_hour"));
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Lets mktime work out summer time for midnight itself: on a day when the clocks change, the
    // setting at now can differ from the one at midnight.
    tm.tm_isdst = -1;
    time_t midnight = mktime(&tm);
    if (midnight == time_t(-1)) return Error("failed to with_hour");
    return int64_t(midnight);
}

Result<int64_t> days_before(int64_t from, uint64_t days) {
    // The limit is how many whole days fit between the earliest date and from. Testing the
    // unsigned count before the cast keeps a huge days from overflowing the product. From
    // 1000000000, 5 days back is 1000000000 - 432000 = 999568000. A from below the range makes
    // limit meaningless, but the first test below catches it.
    const uint64_t limit = uint64_t(from - kMinSeconds) / kSecondsPerDay;
    if (from < kMinSeconds || days > limit)
        return Error(fmt::format("a cutoff {} days back is out of range", days));
    return from - int64_t(days) * kSecondsPerDay;
}

int64_t now_seconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

std::string date_of(const std::tm& tm) {
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

// Lists at most one commit per local day, the tip left out. The branch name is filled in before
// the span is looked at, so a span of 0 still reports it with an empty list.
Result<PastCommitInfo> daily_list(const std::string& repo_path, uint64_t span, const Clock& clock) {
    TW_LOG_INFO(kTarget, "getting past commit list. retro_span_days:{}", span);
    git::Repository repo;
    if (git::open_bare(repo, repo_path + "/.git") != 0) return Error(git::last_error());
    git::Reference branch = get_default_branch(repo.get());
    PastCommitInfo result;
    if (!branch) {
        TW_LOG_INFO(kTarget, "no suitable branch found in .git");
        return result;
    }
    TW_ASSIGN_OR_RETURN(result.branch_name, branch_name(branch.get(), nullptr));
    TW_LOG_INFO(kTarget, "use {} as past analysis branch.", result.branch_name);
    if (span == 0) {
        TW_LOG_INFO(kTarget, "retro_span_days is lte 0. return empty list. [{}]", span);
        return result;
    }
    TW_ASSIGN_OR_RETURN(git::Revwalk walk, walk_from(repo.get(), result.branch_name));
    TW_ASSIGN_OR_RETURN(int64_t midnight, local_midnight(now_seconds(clock)));
    TW_ASSIGN_OR_RETURN(int64_t cutoff, days_before(midnight, span));
    TW_LOG_INFO(kTarget, "finding commit list up to {}",
                local_datetime(TimePoint(std::chrono::seconds(cutoff))));
    int64_t time = 0;
    // The tip is read and dropped. Its date is not remembered, so another commit of the same day
    // can still be listed.
    TW_ASSIGN_OR_RETURN(auto tip, next_commit(walk.get(), repo.get(), time));
    if (!tip) return result;
    std::string last_date;
    auto& list = result.commit_info_list;
    while (list.size() < kDailyMax) {
        TW_ASSIGN_OR_RETURN(auto commit, next_commit(walk.get(), repo.get(), time));
        if (!commit) break;
        // With one commit a week and a span of 7 days, the list still grows to ten entries, about
        // ten weeks back; the next older commit then ends the loop.
        if (list.size() >= kDailyMinBeforeCutoff && time < cutoff) break;
        TW_ASSIGN_OR_RETURN(std::tm tm, local_tm(time, "failed to from_timestamp_opt"));
        std::string date = date_of(tm);
        // The first commit met for a day is kept: of two met in the order 18:00, 09:00 on one
        // date, the 18:00 one stays. Skipped commits do not count towards kDailyMax.
        if (!list.empty() && date == last_date) continue;
        list.push_back(std::move(*commit));
        last_date = std::move(date);
    }
    TW_LOG_INFO(kTarget, "past_commit_hash_list: {}", debug_form(result));
    return result;
}

// Gathers the commits of the last days, then picks up to count of them at even distances. Unlike
// daily_list it measures back from the present second, not from midnight.
Result<PastCommitInfo> spread_list(const std::string& repo_path, int32_t days, uint64_t count,
                                   const Clock& clock) {
    git::Repository repo;
    if (git::open_bare(repo, repo_path + "/.git") != 0)
        return Error(git::last_error())
            .context(fmt::format("failed to open_bare {}/.git", repo_path));
    git::Reference branch = get_default_branch(repo.get());
    PastCommitInfo result;
    if (!branch) {
        TW_LOG_INFO(kTarget, "no suitable branch found in .git");
        return result;
    }
    TW_ASSIGN_OR_RETURN(result.branch_name,
                        branch_name(branch.get(), "failed to call branch.name"));
    TW_LOG_INFO(kTarget, "use {} as past analysis branch.", result.branch_name);
    if (count == 0) return result;
    TW_ASSIGN_OR_RETURN(git::Revwalk walk, walk_from(repo.get(), result.branch_name));
    const int64_t now = now_seconds(clock);
    // Even the largest 32-bit day count gives a product far within 64 bits, so the range test can
    // follow the subtraction. 90 days are 7,776,000 seconds.
    const int64_t cutoff = now - int64_t(days) * kSecondsPerDay;
    if (cutoff < kMinSeconds || cutoff > kMaxSeconds)
        return Error(fmt::format("a cutoff {} days back is out of range", days));
    std::vector<CommitInfo> gathered;
    while (gathered.size() <= kSpreadGatherMax) {
        int64_t time = 0;
        TW_ASSIGN_OR_RETURN(auto commit, next_commit(walk.get(), repo.get(), time));
        // The missing commit is tested first, since time is set just when one was read. The first
        // commit older than the cutoff ends the gathering; if that is the tip, nothing is left to
        // pick from.
        if (!commit || time < cutoff) break;
        gathered.push_back(std::move(*commit));
    }
    if (!gathered.empty()) gathered.erase(gathered.begin());  // the tip
    TW_LOG_INFO(kTarget, "commit len:{}", gathered.size());
    for (size_t j : spread_indices(gathered.size(), count))
        result.commit_info_list.push_back(gathered[j]);
    TW_LOG_INFO(kTarget, "past_commit_hash_list: {}", debug_form(result));
    return result;
}

// Casting a float outside the target's range is undefined, so the ends are cut off first.
// 2147483647.0f rounds up to 2147483648, and the next smaller float, 2147483520, fits.
int32_t saturating_i32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

template <class T>
Result<T> fail_logged(const std::string& repo_path, const Error& cause) {
    auto text = fmt::format("failed to get past commit info list. {} error[{}]", repo_path,
                            cause.long_form());
    TW_LOG_ERROR(kTarget, "{}", text);
    return Error(text);
}

}  // namespace

Json to_json(const PastCommitInfo& info) {
    Json list = Json::array();
    for (const CommitInfo& c : info.commit_info_list)
        list.push_back(Json{{"id", c.id}, {"timeSec", c.time_sec}});
    return Json{{"branchName", info.branch_name}, {"commitInfoList", std::move(list)}};
}

std::string debug_form(const PastCommitInfo& info) {
    std::string list;
    for (const CommitInfo& c : info.commit_info_list) {
        if (!list.empty()) list += ", ";
        list += fmt::format("CommitInfo {{ id: {}, time_sec: {} }}", quoted_text(c.id), c.time_sec);
    }
    return fmt::format("PastCommitInfo {{ branch_name: {}, commit_info_list: [{}] }}",
                       quoted_text(info.branch_name), list);
}

Json to_json(const RetroCondition& condition) {
    return Json{{"days", condition.days}, {"cnt", condition.cnt}};
}

// Tries origin's default branch, then main, then master, then whatever HEAD points at, and returns
// null when none is found. The last may be a detached HEAD, so the result need not be a branch.
// Release the reference before repo.
git::Reference get_default_branch(git_repository* repo) {
    if (auto origin = origin_default_branch(repo)) return origin;
    TW_LOG_INFO(kTarget, "remote default branch not found in .git");
    if (auto main = lookup_local_branch(repo, "main")) {
        TW_LOG_INFO(kTarget, "main branch found in .git");
        return main;
    }
    if (auto master = lookup_local_branch(repo, "master")) {
        TW_LOG_INFO(kTarget, "master branch found in .git");
        return master;
    }
    git_reference* head = nullptr;
    // Fails when HEAD names a branch without commits, which leaves the caller with null.
    if (git_repository_head(&head, repo) != 0) return nullptr;
    git::Reference owned(head);
    TW_LOG_INFO(kTarget, "found branch[{}] in .git. use this to analyze past source",
                branch_name_debug(head));
    return owned;
}

// Cuts the gathered commits into count equal steps and takes the last index of each. For 10
// commits and a count of 4 a step is 2.5, the ends 2.5, 5, 7.5 and 10 round down to 2, 4 or 5, 7
// and 10 as whole numbers, that is 2, 5, 7, 10, and less one they give 1, 4, 6, 9.
std::vector<size_t> spread_indices(size_t gathered, uint64_t count) {
    std::vector<size_t> taken;
    if (count == 0) return taken;
    if (count > (uint64_t(1) << 24)) {
        // More than single precision counts exactly, and far more than can be gathered: every
        // commit is taken, and the loop below would run for ages.
        for (size_t j = 0; j < gathered; ++j) taken.push_back(j);
        return taken;
    }
    const float per = float(gathered) / float(count);
    int64_t last = -1;
    for (uint64_t i = 1; i <= count; ++i) {
        int64_t j = int64_t(saturating_i32(std::floor(per * float(i)))) - 1;
        // With more steps than commits the first ends fall below 1. For 2 commits and a count of 4
        // the indices are 0, 0, 0, 1, and the comparison with last leaves 0 and 1.
        if (j < 0) j = 0;
        // The second test matters when gathered is 0: j is then 0 and must not be taken.
        if (j != last && j < int64_t(gathered)) taken.push_back(size_t(j));
        last = j;
        // Indices never fall, so nothing can be taken once the last one is reached.
        if (j + 1 >= int64_t(gathered)) break;
    }
    return taken;
}

Result<PastCommitInfo> get_past_commit_info_list(const std::string& repo_path,
                                                 uint64_t retro_span_days, const Clock& clock) {
    auto result = daily_list(repo_path, retro_span_days, clock);
    if (!result.ok()) return fail_logged<PastCommitInfo>(repo_path, result.error());
    return result;
}

Result<PastCommitInfo> get_past_commit_info_list_every_other(const std::string& repo_path,
                                                             int32_t days_to_retro,
                                                             uint64_t cnt_to_retro,
                                                             const Clock& clock) {
    auto result = spread_list(repo_path, days_to_retro, cnt_to_retro, clock);
    if (!result.ok()) return fail_logged<PastCommitInfo>(repo_path, result.error());
    return result;
}

// Reads no commits: the answer depends on whether a branch can be found. Without one the condition
// keeps its default values and the call still succeeds.
Result<RetroCondition> get_retro_condition(const std::string& repo_path) {
    git::Repository repo;
    if (git::open_bare(repo, repo_path + "/.git") != 0) {
        auto text = fmt::format("failed to get retro condition. error[{}]", git::last_error());
        TW_LOG_ERROR(kTarget, "{}", text);
        return Error(text);
    }
    RetroCondition condition;
    if (get_default_branch(repo.get())) {
        condition = {90, 2};
    } else {
        TW_LOG_INFO(kTarget, "no suitable branch found in .git");
    }
    TW_LOG_INFO(kTarget, "wt_get_retro_condition: RetroCondition {{ days: {}, cnt: {} }}",
                condition.days, condition.cnt);
    return condition;
}

Result<Json> wt_get_past_commit_info_list(const std::string& repo_path, uint64_t retro_span_days,
                                          const Clock& clock) {
    // A failure has been logged and worded by the inner call, so it is passed on unchanged.
    TW_ASSIGN_OR_RETURN(auto info, get_past_commit_info_list(repo_path, retro_span_days, clock));
    return to_json(info);
}

Result<Json> wt_get_past_commit_info_list_every_other(const std::string& repo_path,
                                                      int32_t days_to_retro, uint64_t cnt_to_retro,
                                                      const Clock& clock) {
    TW_ASSIGN_OR_RETURN(auto info, get_past_commit_info_list_every_other(repo_path, days_to_retro,
                                                                         cnt_to_retro, clock));
    return to_json(info);
}

Result<Json> wt_get_retro_condition(const std::string& repo_path) {
    TW_ASSIGN_OR_RETURN(RetroCondition condition, get_retro_condition(repo_path));
    return to_json(condition);
}

}  // namespace tw::command::analysis
