/*
 * Gives the steps of a run guarded access to what the handler holds: a missing pool becomes an
 * error, while a missing window or emitter just drops the event.
 */
#include "project_analysis_handler/project_analysis_handler.h"

#include <fmt/format.h>

namespace tw::project_analysis_handler {

Result<entities::Project> get_project(const ProjectAnalysisHandler& handler) {
    if (!handler.pool) return Error("self.pool is None");
    return entities::project::get_one(*handler.pool, handler.project_id);
}

void emit_from_window(const ProjectAnalysisHandler& handler, const std::string& event,
                      const Json& payload) {
    if (!handler.window || !handler.app_handle) return;
    (void)handler.app_handle->emit_from(*handler.window, event, payload);
}

void emit_to_all_windows(const ProjectAnalysisHandler& handler, const std::string& event,
                         const Json& payload) {
    if (!handler.app_handle) return;
    (void)handler.app_handle->emit_all(event, payload);
}

Result<db::DbPool> pool_for(const ProjectAnalysisHandler& handler, const char* step) {
    if (!handler.pool) return Error(fmt::format("self.pool is None when executing {}", step));
    // The handler is const here, so the step gets its own copy of the pool object.
    return *handler.pool;
}

}  // namespace tw::project_analysis_handler
