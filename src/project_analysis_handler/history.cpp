/*
 * Keeps a run's history row and its window events in step. check_analying_history only reads;
 * create_analying_history inserts the row and stores its id in the handler, and the later
 * functions work from that id. A run then ends through finish_analysis_on_error or through
 * emit_finish_analysis.
 */
#include "project_analysis_handler/history.h"

#include "entities/project_analysis_history.h"
#include "util/log.h"
#include "util/log_util.h"

namespace tw::project_analysis_handler {

namespace history = entities::project_analysis_history;

std::string app_package_version() {
    return TWINSCOPE_VERSION;
}

Status check_analying_history(const ProjectAnalysisHandler& handler) {
    TW_ASSIGN_OR_RETURN(db::DbPool pool, pool_for(handler, "check_analying_history"));
    // The result has two layers: the outer one tells whether the query worked, the inner one
    // whether a row was found. Finding none is the success here.
    auto running = history::get_all_by_status(pool, entities::kStatusAnalyzing);
    if (!running) return Error("Could not get analyzing data: " + running.error().long_form());
    if (*running) return Error(kOtherAnalysisRunning);
    return {};
}

Status create_analying_history(ProjectAnalysisHandler& handler) {
    TW_ASSIGN_OR_RETURN(db::DbPool pool, pool_for(handler, "create_analying_history"));
    auto id =
        history::create_unless_analyzing(pool, handler.project_id, handler.log_file.value_or(""),
                                         app_package_version(), *handler.clock);
    if (!id) return Error("Create analying history : " + id.error().long_form());
    if (!*id) return Error(kOtherAnalysisRunning);
    // Set only once the row exists. A refused run therefore leaves history_id as it was, and the
    // failure path does not mark the other run's row through it.
    handler.history_id = **id;
    return {};
}

void emit_update_analysis(const ProjectAnalysisHandler& handler) {
    if (handler.history_id)
        emit_from_window(handler, events::kUpdateAnalysis, Json(*handler.history_id));
}

Error finish_analysis_on_error(const ProjectAnalysisHandler& handler, const std::string& message) {
    TW_LOG_ERROR(kRunLogTarget, "{}", message);
    if (handler.log_file) log_util::clear_log_proxy(*handler.log_file);
    // A failure before the row or the pool exists has nothing to mark, but the event below is
    // still sent. The row is written ahead of that event, so a reader woken by it finds the status
    // already stored.
    if (handler.history_id && handler.pool) {
        Status marked =
            history::update_error(*handler.pool, *handler.history_id, entities::kErrorCodeRunFailed,
                                  message, *handler.clock);
        // The row would stay "analyzing" and refuse every later run until the next start.
        if (!marked)
            TW_LOG_ERROR(kRunLogTarget, "failed to mark analysis history {} as error. {}",
                         *handler.history_id, marked.error().long_form());
    }
    emit_from_window(handler, events::kFinishAnalysisOnError, Json(message));
    return Error(message);
}

void emit_finish_analysis(const ProjectAnalysisHandler& handler,
                          const events::ImportResult& result) {
    if (handler.log_file) log_util::clear_log_proxy(*handler.log_file);
    const std::string& status = result.analysis_status;
    // The import has already written the row, or deleted it for "commitHashNotChanged", so only
    // the event is left to send. An engine status of "notGitRepository" arrives as "error",
    // because the import maps it to that before returning.
    if (status == "analyzed" || status == "repoNotModified")
        emit_from_window(handler, events::kFinishAnalysisOnSuccess, events::to_json(result));
    else if (status == "commitHashNotChanged")
        emit_from_window(handler, events::kFinishAnalysisOnSkip, Json("commitHashNotChanged"));
    else if (status == "error")
        emit_from_window(handler, events::kFinishAnalysisOnError, Json("error"));
    else
        emit_from_window(handler, events::kFinishAnalysisOnError, Json("unknown"));
}

}  // namespace tw::project_analysis_handler
