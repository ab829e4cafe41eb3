#include "analysis/analysis_env.h"

namespace tw::analysis {

Json to_json(const AnalysisEnv& e) {
    return Json{
        {"dbProjectId", e.db_project_id},
        {"dbHistoryId", e.db_history_id},
        {"isCli", e.is_cli},
        {"cliOutputDirPath", e.cli_output_dir_path},
        {"originalTargetPath", e.original_target_path},
        {"target", e.target},
        {"outdir", e.outdir},
        {"indir", e.indir},
        {"logfile", e.logfile},
        {"totalFilesizeLimit", e.total_filesize_limit},
        {"cpdNotificationThreshold", e.cpd_notification_threshold},
        {"initialCpdNotificationThreshold", e.initial_cpd_notification_threshold},
        {"cpdNotificationMaxCnt", e.cpd_notification_max_cnt},
        {"oneSideModNotificationThreshold", e.one_side_mod_notification_threshold},
        {"defaultScanignorePath", e.default_scanignore_path},
        {"charEncoding", e.char_encoding},
        {"forceResetIndexedDb", e.force_reset_indexed_db},
        {"noCheckCommit", e.no_check_commit},
        {"experimentalLangs", e.experimental_langs},
        {"disablePastAnalysis", e.disable_past_analysis},
        {"detectSuperEvil", e.detect_super_evil},
        {"daysToRetro", e.days_to_retro},
        {"cntToRetro", e.cnt_to_retro},
        {"retroSpanDays", e.retro_span_days},
        {"targetCommitHash", e.target_commit_hash},
        {"targetCommitBranch", e.target_commit_branch},
        {"disableOneSideMod", e.disable_one_side_mod},
    };
}

}  // namespace tw::analysis
