// The import of one run's result files: in one transaction, `filelist.json` and its clone-group
// files become the run's history outcome, the rebuilt clone tables and their stored JSON texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "database/db_pool.h"
#include "events/events.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/stop_check.h"
#include "util/time_util.h"

namespace tw::project_analysis_handler {

// What the import gives the run: the history row's new status (or "commitHashNotChanged" when
// the row was deleted) and the numbers of clone groups counted as new and as modified. It is
// also the payload of the event finishAnalysisOnSuccess (events::to_json).
using ImportResult = events::ImportResult;

// Imports the result files of `out_dir` for the run whose history row is `history_id` (a row in
// status "analyzing" of project `project_id`); `version` is the application version written
// into every clone row. `pool` and `history_id` are the run handler's own fields: without them
// the import fails with "self.pool is None when executing import_analysis_result" or "Could not
// get history_id". A group file is read only when it lies in `out_dir` once links are resolved,
// and only when it is a regular file of bounded size; another path (or one holding a NUL) fails
// the import with an error that names it. Any failure rolls the whole import back before it
// returns, leaving the history row, the clone tables and the text store as they were; marking
// the row failed is the caller's. Note that an "analyzed" result replaces every row of
// duplicate_code_latest, of whatever project: the table holds the clones of the project imported
// last. `stop` is asked before each group file: once it asks to stop, the import fails with
// "the import was stopped" and is rolled back like any other failure.
Result<ImportResult> import_analysis_result(const std::optional<db::DbPool>& pool,
                                            int64_t project_id, std::optional<int64_t> history_id,
                                            const std::string& version,
                                            const std::filesystem::path& out_dir,
                                            const Clock& clock = system_clock(),
                                            const StopCheck& stop = never_stop());

// The history row's score from the overview's totalCpdRatio: |ratio - 1| × 100 rounded down,
// saturated to 32 bits (0.8 gives 19, 0.25 gives 75, 1.0 gives 0); 0 without a ratio.
int32_t tw_score(std::optional<double> total_cpd_ratio);

}  // namespace tw::project_analysis_handler
