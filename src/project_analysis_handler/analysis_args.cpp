/*
 * Gathers the settings of one launch from the handler, the run's paths and the data that
 * collect_project_data has read. The project's languages go into a process-wide variable first;
 * then the fields are filled, and the first path that cannot be turned into text ends the call
 * with its error.
 */
#include "project_analysis_handler/analysis_args.h"

#include "util/env.h"
#include "util/env_util.h"

namespace tw::project_analysis_handler {

Result<analysis::AnalysisArgs> build_analysis_args(const ProjectAnalysisHandler& handler,
                                                   const ProjectAnalysisPaths& paths,
                                                   const ProjectData& data,
                                                   const std::filesystem::path& scanignore_path,
                                                   const std::string& target_commit_hash,
                                                   const std::string& target_commit_branch,
                                                   bool disable_one_side_mod) {
    env::set(kExperimentalLangsVar, data.project.languages);

    analysis::AnalysisArgs args;
    // 0 means that no analysed run exists. This agrees with force_reset_indexed_db below, because
    // collect_project_data derives has_analyzed_history from the same row: a first run gets id 0
    // and reset 1, while a project whose latest row is 42 gets 42 and 0.
    args.db_history_id = data.latest_analyzed_history ? data.latest_analyzed_history->id : 0;
    args.db_project_id = data.project.id;
    args.cli_output_dir_path = handler.cli_output_dir_path.value_or("");
    args.analysis_id = paths.analysis_id;
    args.original_target_path = data.project.original_directory_path;
    // This is the folder that validate_target_dir checks; original_directory_path is passed on
    // without that check.
    args.target = data.project.directory_path;
    TW_ASSIGN_OR_RETURN(args.outdir, path_to_string(paths.out_dir));
    TW_ASSIGN_OR_RETURN(args.indir, path_to_string(paths.in_dir));
    TW_ASSIGN_OR_RETURN(args.logfile, path_to_string(paths.logfile_path));
    TW_ASSIGN_OR_RETURN(args.default_scanignore_path, path_to_string(scanignore_path));
    args.char_encoding = data.project.encoding;
    args.target_commit_hash = target_commit_hash;
    args.target_commit_branch = target_commit_branch;

    args.total_filesize_limit = 1000;
    args.cpd_notification_threshold = 22;
    args.initial_cpd_notification_threshold = 22;
    args.cpd_notification_max_cnt = 2000;
    args.one_side_mod_notification_threshold = 20;
    args.force_reset_indexed_db = data.has_analyzed_history ? 0 : 1;
    args.is_cli = handler.is_cli;
    args.no_check_commit = handler.no_check_commit;
    args.days_to_retro = handler.days_to_retro;
    args.cnt_to_retro = handler.cnt_to_retro;
    args.retro_span_days = handler.retro_span_days;
    args.disable_one_side_mod = disable_one_side_mod;
    return args;
}

}  // namespace tw::project_analysis_handler
