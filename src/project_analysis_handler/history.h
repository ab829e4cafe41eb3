// The run's history row and its events: the refusal while another analysis is under way, the
// row created "analyzing", the common failure path that marks it "error"/"F-901", and the end
// event chosen from the import's final status.
#pragma once

#include <string>

#include "events/events.h"
#include "project_analysis_handler/project_analysis_handler.h"
#include "util/result.h"

namespace tw::project_analysis_handler {

inline constexpr const char* kOtherAnalysisRunning =
    "Canceled due to exist other analying history.";

// The application's version as the history rows record it ("1.22.0").
std::string app_package_version();

// Fails with kOtherAnalysisRunning while any row of any project is "analyzing", whoever wrote it
// (a row left by a run that ended mid-way refuses until start-up clears it), or with
// "Could not get analyzing data: {long form}" when the query fails. The other row is not touched.
Status check_analying_history(const ProjectAnalysisHandler& handler);

// Inserts the run's row ("analyzing", the handler's log file, the version) and keeps its id. The
// check above is repeated inside the insert's transaction, so of two runs started together one
// is refused with kOtherAnalysisRunning. Other failures: "Create analying history : {long form}".
Status create_analying_history(ProjectAnalysisHandler& handler);

// "updateAnalysis" with the row's id, from the run's window.
void emit_update_analysis(const ProjectAnalysisHandler& handler);

// The failure path of every step: logs the message at ERROR (still into the run's log file),
// detaches the run's log file, marks the run's row "error"/"F-901" when it exists, sends
// "finishAnalysisOnError" with the message and returns an error carrying the message alone.
// A row that cannot be marked is logged at ERROR; the returned error stays the same.
Error finish_analysis_on_error(const ProjectAnalysisHandler& handler, const std::string& message);

// The normal end after the import: detaches the run's log file, then sends from the run's window
// "finishAnalysisOnSuccess" ("analyzed", "repoNotModified"), "finishAnalysisOnSkip"
// ("commitHashNotChanged") or "finishAnalysisOnError" ("error", or "unknown" for anything else).
void emit_finish_analysis(const ProjectAnalysisHandler& handler,
                          const events::ImportResult& result);

}  // namespace tw::project_analysis_handler
