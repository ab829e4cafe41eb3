// Choice of past commits for a retro analysis: the branch to walk, one commit per local day back
// to a cutoff, or a fixed number spread evenly over the last days; and whether a retro analysis
// is possible at all. Lists are newest first and never hold the branch's tip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/git_util.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::command::analysis {

struct CommitInfo {
    std::string id;
    int32_t time_sec = 0;  // committer time, cut to 32 bits
};

struct PastCommitInfo {
    std::string branch_name;  // empty when no branch was found
    std::vector<CommitInfo> commit_info_list;
};
Json to_json(const PastCommitInfo& info);  // branchName, commitInfoList: [{id, timeSec}]
std::string debug_form(const PastCommitInfo& info);

struct RetroCondition {
    int32_t days = 0;
    int32_t cnt = 0;
};
Json to_json(const RetroCondition& condition);  // days, cnt

// origin's default branch as a local branch, else main, else master, else what HEAD resolves
// to (which may be no branch), else nothing.
git_util::Reference get_default_branch(git_repository* repo);

// One commit per local calendar day after the tip, back to local midnight minus the span;
// the cutoff applies only once 10 commits are listed.
Result<PastCommitInfo> get_past_commit_info_list(const std::string& repo_path,
                                                 uint64_t retro_span_days,
                                                 const Clock& clock = system_clock());
// `cnt_to_retro` commits spread evenly over the commits of the last `days_to_retro` days.
Result<PastCommitInfo> get_past_commit_info_list_every_other(const std::string& repo_path,
                                                             int32_t days_to_retro,
                                                             uint64_t cnt_to_retro,
                                                             const Clock& clock = system_clock());
// Indices into L gathered commits that the even spread of C takes, in the order taken.
std::vector<size_t> spread_indices(size_t gathered, uint64_t count);

Result<RetroCondition> get_retro_condition(const std::string& repo_path);

// The command bodies.
Result<Json> wt_get_past_commit_info_list(const std::string& repo_path, uint64_t retro_span_days,
                                          const Clock& clock = system_clock());
Result<Json> wt_get_past_commit_info_list_every_other(const std::string& repo_path,
                                                      int32_t days_to_retro, uint64_t cnt_to_retro,
                                                      const Clock& clock = system_clock());
Result<Json> wt_get_retro_condition(const std::string& repo_path);

}  // namespace tw::command::analysis
