// Reads of a repository's objects for the analysis engine: what HEAD points at, a commit's
// details, the entries of a folder of a commit's tree and a file of it as text. Each call opens
// the repository's `.git` folder afresh as a bare repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json_util.h"
#include "util/result.h"

namespace tw::command::analysis {

struct HeadInfo {
    std::string commit_hash;  // 40 lower-case hex digits
    bool is_branch = false;   // HEAD resolves to a local branch
    std::string long_name;    // refs/heads/main, or HEAD when detached
    std::string short_name;   // main, or HEAD when detached
};
Json to_json(const HeadInfo& head);  // commitHash, isBranch, longName, shortName

struct GitEntry {
    std::string relative_path;  // from the tree's root, parts joined by "/"
    bool is_directory = false;
};
Json to_json(const GitEntry& entry);  // relativePath, isDirectory

struct CommitDetail {
    std::string id;
    int32_t time_sec = 0;  // committer time, cut to 32 bits
    std::string message;   // empty when not valid UTF-8
    std::string author;    // "name <email>"
};
Json to_json(const CommitDetail& detail);  // id, timeSec, message, author
std::string debug_form(const CommitDetail& detail);

// `git_dir` is the `.git` folder itself; the others take the working folder `repo_path`.
Result<HeadInfo> get_head_info(const std::string& git_dir);
Result<std::vector<GitEntry>> read_git_entries(const std::string& repo_path,
                                               const std::string& commit_hash,
                                               const std::string& relative_path);
Result<std::string> read_git_file_as_text(const std::string& repo_path,
                                          const std::string& commit_hash,
                                          const std::string& relative_path,
                                          const std::string& char_encoding);
Result<CommitDetail> get_commit_detail(const std::string& repo_path,
                                       const std::string& commit_hash);

// The command bodies: the records above as JSON.
Result<Json> wt_get_head_info(const std::string& fullpath);
Result<Json> wt_read_git_entries(const std::string& repo_path, const std::string& commit_hash,
                                 const std::string& relative_path);
Result<Json> wt_read_git_file_as_text(const std::string& repo_path, const std::string& commit_hash,
                                      const std::string& relative_path,
                                      const std::string& char_encoding);
Result<Json> wt_get_commit_detail(const std::string& repo_path, const std::string& commit_hash);

}  // namespace tw::command::analysis
