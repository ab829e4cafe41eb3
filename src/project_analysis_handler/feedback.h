// The feedback inputs of a run: what the engine is told of the user's marks and of the previous
// output, read from the database and copied into the run's `in` folder (`bookmarked`,
// `deleted`, `previous_out`), and the project's ignore rules written there as `.scanignore`.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "entities/duplicate_code.h"
#include "entities/project.h"
#include "entities/project_analysis_history.h"
#include "entities/project_ignore_rule.h"
#include "project_analysis_handler/project_analysis_handler.h"
#include "project_analysis_handler/run_workspace.h"
#include "util/result.h"

namespace tw::project_analysis_handler {

inline constexpr const char* kTargetDirGone =
    "The analysis could not be executed because the target directory was either deleted or "
    "renamed";

struct ProjectData {
    entities::Project project;
    // The project's row in status "analyzed" with the greatest analyzed_at.
    std::optional<entities::ProjectAnalysisHistory> latest_analyzed_history;
    std::vector<entities::ProjectIgnoreRule> ignore_rules;  // newest first
    // The folder of that row's json_filepath: the earlier run's `out`.
    std::optional<std::filesystem::path> last_out_dir;
    std::vector<entities::DuplicateCodeJsonPath> watched_json_files;
    std::vector<entities::DuplicateCodeJsonPath> deleted_json_files;
    bool has_analyzed_history = false;
};

// "# Collect Project Data": the project, its ignore rules, its newest analysed history and its
// watched and deleted clone groups, read one after the other.
Result<ProjectData> collect_project_data(const ProjectAnalysisHandler& handler);

// "# Validate Project Data": the project's directory_path still names a folder (links followed);
// otherwise kTargetDirGone.
Status validate_target_dir(const ProjectData& data);

// "# Put Feedback Files": copies the watched and deleted groups' result files, then the previous
// output (a failure there is only logged at WARN), then writes `.scanignore` (the rules' paths in
// list order joined by "\n"). Returns the path of `.scanignore`.
Result<std::filesystem::path> put_feedback_files(const ProjectAnalysisPaths& paths,
                                                 const ProjectData& data);

// Copies each row's file into `destination` under its own name, replacing a file of that name;
// a missing file is logged at INFO and skipped.
Status copy_feedback_json_files(const std::vector<entities::DuplicateCodeJsonPath>& rows,
                                const std::filesystem::path& destination);

// Copies a folder tree (links followed), replacing files of the same name. A folder already on
// the current path (a link loop, or the destination inside the source) is logged and skipped.
Status copy_dir_recursive(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

}  // namespace tw::project_analysis_handler
