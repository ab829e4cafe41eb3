#include "project_analysis_handler/run_project_analysis.h"

#include "entities/project.h"
#include "lib/events.h"
#include "util/log.h"

namespace tw::project_analysis_handler {
namespace {

constexpr const char* kTarget = "twinscope::project_analysis_handler";
constexpr const char* kSeparator = "# ----------------------------------- #";

void banner(const char* text) {
    TW_LOG_INFO(kTarget, "{}", kSeparator);
    TW_LOG_INFO(kTarget, "{}", text);
}

// A run's window events go out from the window that asked; a command-line run has none.
void emit_from_window(const RunInputs& in, const char* event, const Json& payload) {
    if (in.window && in.events) (void)in.events->emit_from(*in.window, event, payload);
}

}  // namespace

Status run_project_analysis(const RunInputs& in) {
    emit_from_window(in, events::kStartAnalysis, Json(""));
    banner("# Getting Project");
    auto project = in.pool ? entities::project::get_one(*in.pool, in.project_id)
                           : Result<entities::Project>(Error("self.pool is None"));
    if (!project) {
        TW_LOG_ERROR(kTarget, "{}", project.error().long_form());
        emit_from_window(in, events::kFinishAnalysisOnError, Json("failed to handler.get_project"));
        return Error("failed to handler.get_project");
    }
    return Error("the analysis run is not available in this build");
}

}  // namespace tw::project_analysis_handler
