// Analysis-history queries: newest, newest analysed, the last 90 days, stored file lists and
// one history with its run log.
#include <fmt/format.h>

#include "command/error_reply.h"
#include "command/project_analysis_history/log_file.h"
#include "command/project_analysis_history/project_analysis_history.h"
#include "entities/project_analysis_history.h"
#include "entities/text_store.h"
#include "util/text_util.h"

namespace tw::command::project_analysis_history {
namespace {

namespace ent = tw::entities;
namespace history = ent::project_analysis_history;

Json optional_history(const std::optional<ent::ProjectAnalysisHistory>& h) {
    return h ? h->to_json() : Json(nullptr);
}

}  // namespace

std::vector<std::string> split_log_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (;;) {
        size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

Result<Json> get_project_latest_analysis_history(const db::DbPool& pool, int64_t project_id) {
    TW_ASSIGN_OR_RETURN(auto latest, history::get_all_by_project_id(pool, project_id));
    return optional_history(latest);
}

Result<Json> get_project_analyzed_analysis_history(const db::DbPool& pool, int64_t project_id) {
    TW_ASSIGN_OR_RETURN(auto analyzed, history::get_all_by_project_id_and_status(
                                           pool, project_id, ent::kStatusAnalyzed));
    return optional_history(analyzed);
}

Result<Json> get_filelist_json(const db::DbPool& pool, int64_t project_id) {
    // The newest run's list, not the newest successful one's: a run in progress has none yet.
    auto latest = history::get_all_by_project_id(pool, project_id);
    if (!latest.ok()) return error_reply(latest.error());
    if (!*latest)
        return Error(
            fmt::format("project_analysis_histories not found. project_id: {}", project_id));
    auto list = ent::text_store::get_json_content(pool, ent::kTextOfHistories, (*latest)->id);
    if (!list.ok()) return error_reply(list.error());
    return Json(std::move(list).value());
}

Result<Json> get_project_analysis_history_filelist_json(const db::DbPool& pool,
                                                        int64_t history_id) {
    TW_ASSIGN_OR_RETURN(auto list,
                        ent::text_store::get_json_content(pool, ent::kTextOfHistories, history_id));
    return Json(std::move(list));
}

Result<Json> get_project_analysis_histories(const db::DbPool& pool, int64_t project_id,
                                            const Clock& clock) {
    TW_ASSIGN_OR_RETURN(auto rows, history::get_all_since(pool, project_id, clock));
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(row.to_json());
    return out;
}

Result<Json> get_project_analysis_history_log(const db::DbPool& pool, int64_t history_id) {
    TW_ASSIGN_OR_RETURN(auto row, history::get_one(pool, history_id));
    // The page polls this while the run writes its log: a log not there yet, or not readable
    // as text, shows as empty rather than failing the page.
    auto text = read_log_file(row.log_filepath);
    std::string log = text.ok() && is_valid_utf8(*text) ? std::move(text).value() : std::string();
    ent::ProjectAnalysisHistoryWithLog with_log{std::move(row), split_log_lines(log)};
    return with_log.to_json();
}

}  // namespace tw::command::project_analysis_history
