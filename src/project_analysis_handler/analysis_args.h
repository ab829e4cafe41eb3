// The analysis settings of one launch (`AnalysisArgs`): the run's id and folders, the project's
// folders and encoding, the fixed limits and thresholds, the run's commit and retro settings and
// two values from the project's history. Also publishes the project's languages to the process.
#pragma once

#include <filesystem>
#include <string>

#include "analysis/analysis_env.h"
#include "project_analysis_handler/feedback.h"
#include "project_analysis_handler/project_analysis_handler.h"
#include "project_analysis_handler/run_workspace.h"
#include "util/result.h"

namespace tw::project_analysis_handler {

// Set to the project's `languages` before every launch; the window host reads it back. Start-up
// creates it (empty) while the process is single-threaded, so a run only replaces a value.
using analysis::kExperimentalLangsVar;

// "# Build Analysis Args". Sets kExperimentalLangsVar first, whatever follows. Fails only when
// out_dir, in_dir, logfile_path or the `.scanignore` path (in that order) is not UTF-8 text.
Result<analysis::AnalysisArgs> build_analysis_args(const ProjectAnalysisHandler& handler,
                                                   const ProjectAnalysisPaths& paths,
                                                   const ProjectData& data,
                                                   const std::filesystem::path& scanignore_path,
                                                   const std::string& target_commit_hash,
                                                   const std::string& target_commit_branch,
                                                   bool disable_one_side_mod);

}  // namespace tw::project_analysis_handler
