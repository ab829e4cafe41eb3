#include "project_analysis_handler/import.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "entities/duplicate_code.h"
#include "entities/project.h"
#include "entities/project_analysis_history.h"
#include "entities/text_store.h"
#include "project_analysis_handler/result_files.h"
#include "util/log.h"
#include "util/path_util.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw::project_analysis_handler {
namespace {

namespace fs = std::filesystem;
namespace dc = entities::duplicate_code;
namespace history = entities::project_analysis_history;
namespace text_store = entities::text_store;

constexpr const char* kTarget = "twinscope::project_analysis_handler";
constexpr std::string_view kCommitHashNotChanged = "commitHashNotChanged";

// How the engine's analysisStatus lands in the history row.
struct StatusMapping {
    std::string_view engine_status;
    const char* status;
    const char* error_code;  // nullptr: NULL
    const char* error_message;
};

constexpr StatusMapping kStatusMap[] = {
    {"analyzed", entities::kStatusAnalyzed, nullptr, nullptr},
    {"repoNotModified", entities::kStatusRepoNotModified, nullptr, nullptr},
    {"error", entities::kStatusError, entities::kErrorCodeEngine, entities::kErrorMessageEngine},
    {"notGitRepository", entities::kStatusError, entities::kErrorCodeNotGit,
     entities::kErrorMessageNotGit},
};

const StatusMapping* find_status(std::string_view engine_status) {
    for (const StatusMapping& m : kStatusMap)
        if (m.engine_status == engine_status) return &m;
    return nullptr;
}

std::optional<std::string> optional_text(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// Truncates toward zero into 32 bits, saturating; NaN gives 0.
int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// An engine time as the import stores it; a time out of range takes `now`'s place.
std::string time_text(int64_t msec, const std::string& now) {
    auto text = msec_to_datetime_string(msec);
    return text.ok() ? std::move(text).value() : now;
}

std::optional<std::string> time_text(std::optional<int64_t> msec, const std::string& now) {
    if (!msec) return std::nullopt;
    return time_text(*msec, now);
}

// What every statement of one import shares.
struct ImportRun {
    db::Transaction& tx;
    int64_t project_id;
    int64_t history_id;
    const std::string& version;
    const std::filesystem::path& out_dir;
    const StopCheck& stop;
    // The out folder as the file system resolves it, once for every group file; empty when it
    // cannot be resolved, so that no group file passes.
    std::filesystem::path resolved_out;
    std::string now;
    std::string analyzed_at;
};

Status store_text(ImportRun& run, std::string_view table, int64_t record_id, std::string text) {
    entities::TextStore row;
    row.created_at = run.now;
    row.updated_at = run.now;
    row.project_id = static_cast<int32_t>(run.project_id);
    row.table_name = std::string(table);
    row.record_id = static_cast<int32_t>(record_id);
    row.data_name = std::string(entities::kJsonContent);
    row.text_data = std::move(text);
    return text_store::create(run.tx, row);
}

// The user's marks that outlive a rebuild of duplicate_code_latest, by tw_id.
using OldMarks = std::unordered_map<std::string, entities::DuplicateCodeFlags>;

Result<OldMarks> read_old_marks(ImportRun& run) {
    TW_ASSIGN_OR_RETURN(auto flags, dc::get_all_flags(run.tx));
    OldMarks marks;
    marks.reserve(flags.size());
    for (auto& f : flags) {
        std::string key = f.tw_id;
        marks.emplace(std::move(key), std::move(f));
    }
    return marks;
}

entities::NewDuplicateCode clone_row(const ImportRun& run, const GroupCpdSsFiles& entry,
                                     const CpdJson& group, const OldMarks& marks) {
    const CpdGroupEx& ex = group.cpd_group_ex;
    entities::NewDuplicateCode row;
    row.created_at = run.now;
    row.updated_at = run.now;
    row.analyzed_at = run.analyzed_at;
    row.max_not_first_new_at = time_text(ex.max_not_first_new_at_msec, run.now);
    row.max_last_mod_at = time_text(ex.max_last_mod_at_msec, run.now);
    if (ex.max_last_super_evil)
        row.max_last_super_evil_at = time_text(ex.max_last_super_evil->at_msec, run.now);
    row.max_last_update_at = time_text(ex.max_last_update_at_msec, run.now);
    row.project_id = run.project_id;
    row.project_analysis_history_id = run.history_id;
    row.tw_id = group.key;
    row.json_filepath = entry.filepath;
    row.issue_level = group.issue_level;
    row.pickup_point = saturate_i32(group.max_metrix.pickup_point_log);
    row.pickup_point_level = group.max_metrix.pickup_point_level;
    row.similar_statements = group.max_metrix.similar_statements;
    row.similarity_score = static_cast<float>(group.max_metrix.similarity_score.value_or(0));
    row.detected_files =
        fmt::format("{}", fmt::join(detected_file_keys(group.app_file_diffs), ","));
    row.inconsistent = group.inconsistent;
    row.same_as_parent = group.same_as_parent;
    // watched comes from this analysis alone; deleted always carries over, viewed and confirmed
    // only while the group is unchanged.
    row.watched = ex.bookmarked || group.inconsistent;
    if (auto old = marks.find(group.key); old != marks.end()) {
        row.deleted = old->second.deleted;
        if (group.same_as_parent) {
            row.viewed = old->second.viewed;
            row.confirmed = old->second.confirmed;
        }
    }
    row.version = run.version;
    return row;
}

enum class Change { None, New, Modified };

// A group changed in this analysis when one of its times is the analysis's own start time; a
// one-side modification wins over a first appearance.
Change classify(const CpdJson& group) {
    const CpdGroupEx& ex = group.cpd_group_ex;
    const int64_t at = group.analyzed_at_msec;
    if (at == ex.max_last_mod_at_msec.value_or(0)) return Change::Modified;
    if (at == ex.max_not_first_new_at_msec.value_or(0)) return Change::New;
    if (at == (ex.max_last_super_evil ? ex.max_last_super_evil->at_msec : 0))
        return Change::Modified;
    return Change::None;
}

// The text of the listed group file, which must lie in the run's `out` folder. The engine names
// these files; one read from elsewhere (a key file, say) would reach the logs through the context
// of its parse error, so it is refused unread. The name is checked first, so that a path
// elsewhere is never opened; what decides is the check of the opened descriptor, so that an entry
// swapped for a link between the two is refused too.
Result<std::string> read_group_file(const std::string& listed, const ImportRun& run) {
    auto refused = [&] {
        return Error(fmt::format("the group file {} is not in the run's out folder {}",
                                 quoted_path_text(listed), quoted_path_text(run.out_dir.native())));
    };
    TW_ASSIGN_OR_RETURN(fs::path path, path_from_text(listed));
    std::error_code ec;
    const fs::path& out = run.resolved_out;
    const fs::path resolved = out.empty() ? fs::path() : fs::weakly_canonical(path, ec);
    if (out.empty() || ec || resolved == out || !is_within(resolved, out)) return refused();
    auto fd = open_for_reading_no_link(resolved);
    if (!fd)
        return Error(fmt::format("failed to open {}: {}", resolved.native(), fd.error().message()));
    if (!opened_within(fd->get(), out)) return refused();
    return read_opened_result_file(fd->get(), resolved.native());
}

// Reads one group file and writes its rows and texts.
Result<Change> import_group(ImportRun& run, const GroupCpdSsFiles& entry, const OldMarks& marks) {
    TW_LOG_INFO(kTarget, "[Import] Load *-L.json : {}", entry.filepath);
    // The text kept in the store is the very text parsed.
    TW_ASSIGN_OR_RETURN(std::string text, read_group_file(entry.filepath, run));
    TW_ASSIGN_OR_RETURN(CpdJson group, parse_cpd_json(entry.filepath, text));
    TW_LOG_INFO(kTarget,
                "[Import] Loaded *-L.json key : {}, inconsistent {}, same_as_parent {}, "
                "issue_level {}, cpd_group_ex {}",
                group.key, group.inconsistent, group.same_as_parent, group.issue_level,
                to_diagnostic(group.cpd_group_ex));

    entities::NewDuplicateCode row = clone_row(run, entry, group, marks);
    TW_ASSIGN_OR_RETURN(int64_t latest_id, dc::insert_latest(run.tx, row));
    if (group.same_as_parent) {
        TW_TRY(store_text(run, entities::kTextOfLatest, latest_id, std::move(text)));
    } else {
        TW_ASSIGN_OR_RETURN(int64_t snapshot_id, dc::insert_notification_history(run.tx, row));
        TW_TRY(store_text(run, entities::kTextOfLatest, latest_id, text));
        TW_TRY(store_text(run, entities::kTextOfNotificationHistory, snapshot_id, std::move(text)));
    }
    return classify(group);
}

// "analyzed": rebuilds duplicate_code_latest, appends the changed groups to the notification
// history, and removes what no row refers to any more.
Result<ImportResult> import_clones(ImportRun& run, const FileList& file_list) {
    TW_ASSIGN_OR_RETURN(OldMarks marks, read_old_marks(run));
    TW_TRY(dc::delete_all_latest(run.tx));
    TW_LOG_INFO(kTarget, "[Import] Import *-L.json files...count : {}",
                file_list.group_cpd_ss_files.size());
    ImportResult result{entities::kStatusAnalyzed, 0, 0};
    for (const GroupCpdSsFiles& entry : file_list.group_cpd_ss_files) {
        if (run.stop.stop_requested()) return Error("the import was stopped");
        TW_ASSIGN_OR_RETURN(Change change, import_group(run, entry, marks));
        if (change == Change::New) ++result.new_cnt;
        if (change == Change::Modified) ++result.mod_cnt;
    }
    TW_TRY(dc::delete_orphan_notification_history(run.tx));
    for (std::string_view table : {entities::kTextOfHistories, entities::kTextOfLatest,
                                   entities::kTextOfNotificationHistory})
        TW_TRY(text_store::delete_orphans(run.tx, table));
    return result;
}

// The stored file list never lists the group files.
std::string stored_file_list(FileList& file_list) {
    auto groups = std::exchange(file_list.group_cpd_ss_files, {});
    std::string text = write_stored_file_list(file_list);
    file_list.group_cpd_ss_files = std::move(groups);
    return text;
}

// Everything after BEGIN; the caller commits on success and rolls back otherwise.
Result<ImportResult> import_in_transaction(ImportRun& run, const std::filesystem::path& out_dir) {
    const std::string filelist_path = utf8_lossy((out_dir / "filelist.json").native());
    TW_LOG_INFO(kTarget, "[Import] Load filelist.json : {}", filelist_path);
    TW_ASSIGN_OR_RETURN(FileList file_list, load_filelist_json(filelist_path));
    const AnalysisOverview& overview = file_list.analysis_overview;
    TW_LOG_INFO(kTarget, "[Import] Loaded filelist.json, status {}, {}", file_list.analysis_status,
                to_diagnostic(overview));
    TW_LOG_INFO(kTarget, "[Import] insert analysis_histories...");
    run.analyzed_at = time_text(overview.ended_at_msec, run.now);

    if (file_list.analysis_status == kCommitHashNotChanged) {
        TW_TRY(history::delete_one(run.tx, run.history_id));
        return ImportResult{std::string(kCommitHashNotChanged), 0, 0};
    }
    const StatusMapping* mapping = find_status(file_list.analysis_status);
    if (!mapping) return Error("Invalid analysis status");

    entities::AnalysisHistoryResult outcome;
    outcome.updated_at = run.now;
    outcome.analyzed_at = run.analyzed_at;
    outcome.json_filepath = filelist_path;
    outcome.status = mapping->status;
    outcome.tw_score = tw_score(overview.total_cpd_ratio);
    outcome.detected_count = saturate_i32(overview.filtered_cpd_group_cnt);
    outcome.error_code = optional_text(mapping->error_code);
    outcome.error_message = optional_text(mapping->error_message);
    TW_TRY(history::update_result(run.tx, run.history_id, outcome));
    TW_TRY(
        store_text(run, entities::kTextOfHistories, run.history_id, stored_file_list(file_list)));

    if (outcome.status != entities::kStatusAnalyzed) return ImportResult{outcome.status, 0, 0};
    return import_clones(run, file_list);
}

}  // namespace

int32_t tw_score(std::optional<double> total_cpd_ratio) {
    if (!total_cpd_ratio) return 0;
    // The order is fixed: (0.8 - 1) × 100 is 19.999999999999996, which gives 19.
    return saturate_i32(std::floor(std::fabs((*total_cpd_ratio - 1) * 100)));
}

Result<ImportResult> import_analysis_result(const std::optional<db::DbPool>& pool,
                                            int64_t project_id, std::optional<int64_t> history_id,
                                            const std::string& version,
                                            const std::filesystem::path& out_dir,
                                            const Clock& clock, const StopCheck& stop) {
    if (!pool) return Error("self.pool is None when executing import_analysis_result");
    const std::string now = local_datetime(clock.now());
    TW_TRY(entities::project::get_one(*pool, project_id));
    if (!history_id) return Error("Could not get history_id");

    TW_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(*pool));
    std::error_code unresolved;
    fs::path resolved_out = fs::canonical(out_dir, unresolved);
    if (unresolved) resolved_out.clear();
    ImportRun run{tx,  project_id, *history_id, version, out_dir, stop, std::move(resolved_out),
                  now, {}};
    auto result = import_in_transaction(run, out_dir);
    // A stop that came after the last group still wins: what a quit ends is not committed.
    if (result.ok() && stop.stop_requested()) result = Error("the import was stopped");
    if (!result.ok()) {
        // Rolled back here, so that the caller's own write to the history row finds the
        // database free.
        (void)tx.rollback();
        return result;
    }
    TW_TRY(tx.commit());
    return result;
}

}  // namespace tw::project_analysis_handler
