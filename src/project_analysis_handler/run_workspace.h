// The run workspace: the project cache folder's `tmp` emptied for a new run folder named by the
// run's id (`out` and `in` with `bookmarked`, `deleted`, `previous_out`), the `log` folder, and
// the run's own log file registered with the log proxy.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "project_analysis_handler/project_analysis_handler.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::project_analysis_handler {

// The folders and id of one run.
struct ProjectAnalysisPaths {
    std::string analysis_id;         // stamp "_" UUID: the run's key and the name of its run folder
    std::filesystem::path data_dir;  // the project cache folder, its text ending in "/"
    std::filesystem::path _tmp_dir;
    std::filesystem::path out_dir;
    std::filesystem::path in_dir;
    std::filesystem::path bookmarked_dir;
    std::filesystem::path deleted_dir;
    std::filesystem::path previous_out_dir;
    std::filesystem::path logfile_path;  // log folder + "log-" stamp ".txt"; not created here
    // Held while the run goes on (copies share it): emptying `tmp` for another run of this
    // process leaves this run folder alone until the last copy is dropped.
    std::shared_ptr<const void> run_folder_in_use;

    // "ProjectAnalysisPaths { analysis_id: \"…\", data_dir: \"…\", … }"
    std::string debug_string() const;
};

// The run's stamp: local time as "%Y%m%d_%H%M%S_" and nine digits of nanoseconds.
std::string analysis_stamp(TimePoint now);
// A random (version 4) UUID in its lowercase 8-4-4-4-12 form.
std::string new_uuid_v4();

// Creates base/name with its missing parents (an existing folder is fine) and returns it; fails
// with "Could not create dir {quoted}" around the system's error.
Result<std::filesystem::path> create_cache_dir(std::filesystem::path base, const std::string& name);

// "# Prepare Cache Directories": empties the project's `tmp` and creates the new run's folders.
// Emptying keeps the run folder of the project's newest analysed run (whose result files the
// feedback inputs are copied from) and the folders of runs still going (see `run_folder_in_use`),
// and leaves `tmp` alone while an analysis of the project is in progress; a failed removal is
// logged and the step goes on.
Result<ProjectAnalysisPaths> delete_tmp_and_create_project_dirs(ProjectAnalysisHandler& handler);

// Registers the run's log file with the log proxy and keeps its text in the handler.
void set_analysis_log_file(ProjectAnalysisHandler& handler, std::string logfile);

}  // namespace tw::project_analysis_handler
