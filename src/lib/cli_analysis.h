// The command-line run: the project that stands for the folder named on the command line (the
// first stored project when it matches the options, else one new project that replaces them all)
// and the one analysis of it whose outcome becomes the process's exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/db_pool.h"
#include "project_analysis_handler/run_project_analysis.h"
#include "util/cli_util.h"
#include "util/event_emitter.h"
#include "util/result.h"

namespace tw::lib {

// The ignore rules of a project the command line registers.
extern const std::vector<std::string> kCliDefaultIgnoreRules;
inline constexpr const char* kCliProjectName = "Analyzed with CLI";

// The id of the project to analyse: the first stored one when it matches (same folder byte for
// byte, not over SSH, same copy flag, same languages in any order, duplicates counted), else a
// new one registered in the transaction that deletes every stored project, so that a failed
// registration leaves them all in place. `args.target_path` is taken as it is here. A target
// analysed in place that has no folder name (".", "..", "/") is refused with the run's
// "failed to get stem for …" before anything is read or replaced.
Result<int64_t> choose_cli_project(const db::DbPool& pool, const cli_util::CliAnalysisArgs& args);

// Chooses the project for the target path as given and runs its analysis.
Status exec_analysis_impl(const db::DbPool& pool, std::shared_ptr<EventEmitter> events,
                          const cli_util::CliAnalysisArgs& args,
                          const project_analysis_handler::RunFn& run);

}  // namespace tw::lib
