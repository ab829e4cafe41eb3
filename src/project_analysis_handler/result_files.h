// The analysis engine's result files as the native side reads them: `filelist.json` (how a run
// ended, its overview and the list of clone-group files) and one `*-L.json` file per clone group.
// Both are read strictly (see util/strict_json.h); only the fields below are kept, every other
// key is skipped. Also: the stored form of a file list, the diagnostic text forms written to the
// import's log, the loaders that log the text around a parse error, the import's time text and
// the detected-file keys of a group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/strict_json.h"

namespace tw::project_analysis_handler {

// ---- filelist.json

struct GroupCpdSsFiles {
    std::string filepath;  // `filepath`: a group file's full path, used as listed
    bool operator==(const GroupCpdSsFiles&) const = default;
};

struct AnalysisOverview {
    std::int64_t started_at_msec = 0;            // `startedAtMsec`
    std::int64_t ended_at_msec = 0;              // `endedAtMsec`; 0 when no end was recorded
    bool aborted = false;                        // `aborted`
    std::uint32_t total_block_cnt = 0;           // `totalBlockCnt`
    std::uint32_t filtered_block_cnt = 0;        // `filteredBlockCnt`
    std::uint32_t total_cpd_group_cnt = 0;       // `totalCpdGroupCnt`
    std::uint32_t filtered_cpd_group_cnt = 0;    // `filteredCpdGroupCnt`
    std::uint32_t total_stmt_cnt = 0;            // `totalStmtCnt`
    std::uint32_t total_cpd_stmt_cnt = 0;        // `totalCpdStmtCnt`
    std::optional<double> total_cpd_ratio;       // `totalCpdRatio`
    std::string commit_hash;                     // `commitHash`
    std::optional<std::int64_t> commit_at_msec;  // `commitAtMsec`
    bool operator==(const AnalysisOverview&) const = default;
};

struct FileList {
    std::string analysis_status;                      // `analysisStatus`, any text
    AnalysisOverview analysis_overview;               // `analysisOverview`
    std::vector<GroupCpdSsFiles> group_cpd_ss_files;  // `groupCpdSsFiles`
    bool operator==(const FileList&) const = default;
};

// ---- *-L.json

struct MaxMetrics {
    float pickup_point_log = 0;                    // `pickupPointLog`
    std::string pickup_point_level;                // `pickupPointLevel`, read unchanged
    std::optional<std::int32_t> similarity_score;  // `similarityScore`
    std::int32_t similar_statements = 0;           // `similarStatements`
    bool operator==(const MaxMetrics&) const = default;
};

struct LastSuperEvil {
    std::int64_t at_msec = 0;  // `at_msec`
    bool operator==(const LastSuperEvil&) const = default;
};

struct CpdGroupEx {
    bool bookmarked = false;
    std::optional<std::int64_t> max_not_first_new_at_msec;
    std::optional<std::int64_t> max_last_mod_at_msec;
    std::optional<LastSuperEvil> max_last_super_evil;
    std::int64_t max_last_update_at_msec = 0;  // -1 when no block has one
    bool operator==(const CpdGroupEx&) const = default;
};

struct AppFileDiffNew {
    std::int32_t line_from = 0;  // `lineFrom`
    std::int32_t line_to = 0;    // `lineTo`
    bool operator==(const AppFileDiffNew&) const = default;
};

struct AppFileDiff {
    std::string full_filepath;  // `fullFilepath`
    AppFileDiffNew new_range;   // `new`: the side's lines now
    bool operator==(const AppFileDiff&) const = default;
};

struct CpdJson {
    std::string key;                          // `key`, e.g. "17-L": the clone's identity
    bool inconsistent = false;                // `inconsistent`
    bool same_as_parent = false;              // `sameAsParent`
    std::int32_t issue_level = 0;             // `issueLevel`
    std::int64_t analyzed_at_msec = 0;        // `analyzedAtMsec`
    MaxMetrics max_metrix;                    // `maxMetrix`
    CpdGroupEx cpd_group_ex;                  // `cpdGroupEx`
    std::vector<AppFileDiff> app_file_diffs;  // `appFileDiffs`
    bool operator==(const CpdJson&) const = default;
};

// Strict readers of the two files' texts.
strict_json::JsonResult<FileList> read_file_list(std::string_view text);
strict_json::JsonResult<CpdJson> read_cpd_json(std::string_view text);

// The stored form of a file list: compact JSON, keys in fixed order, absent values as null.
// The import writes it with an emptied group list. Cannot fail.
std::string write_stored_file_list(const FileList& file_list);

// Diagnostic text forms for log lines, e.g.
// "CpdGroupEx { bookmarked: true, max_not_first_new_at_msec: None, ... }".
std::string to_diagnostic(const AnalysisOverview& overview);
std::string to_diagnostic(const CpdGroupEx& group);
std::string to_diagnostic(const LastSuperEvil& evil);

// ---- loading

// Reads and parses the file at `path`. An unreadable file or one that is not UTF-8 gives the
// file-system error and logs nothing; a parse error logs a block with the text around the
// error (target twinscope::project_analysis_handler) and gives the reader's error.
Result<FileList> load_filelist_json(const std::string& path);
Result<CpdJson> load_cpd_json(const std::string& path);
// The two halves of load_cpd_json, for a caller that keeps the text it parsed and opens the file
// itself: the whole file it opened at `path` as UTF-8 text (or the file-system error), and the
// parse of that text with the same logging.
Result<std::string> read_opened_result_file(int fd, const std::string& path);
Result<CpdJson> parse_cpd_json(const std::string& path, std::string_view text);

// The byte range [start, end) of `text` around `column`, widened to whole UTF-8 characters.
struct ContextWindow {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view snippet;
};
ContextWindow context_window(std::string_view text, std::size_t column);

// Epoch milliseconds as local time "%Y-%m-%dT%H:%M:%S.%3fZ" (the "Z" is literal, not UTC), or
// the error "Invalid timestamp" outside the years -262144..262143.
Result<std::string> msec_to_datetime_string(std::int64_t msec);

// "<fullFilepath>::<new lineFrom>-<new lineTo>" per side entry, sorted by bytes, no duplicates.
std::vector<std::string> detected_file_keys(const std::vector<AppFileDiff>& app_file_diffs);

}  // namespace tw::project_analysis_handler
