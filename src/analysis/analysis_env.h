// The settings of one analysis run: `AnalysisArgs` as the run builds them, and `AnalysisEnv`, the
// form in which the engine in the analysis window reads them (camel-case keys).
#pragma once

#include <cstdint>
#include <string>

#include "util/json_util.h"
#include "util/result.h"

namespace tw::analysis {

struct AnalysisArgs {
    std::string analysis_id;  // the run id, also the name of the run folder
    int64_t db_project_id = 0;
    int64_t db_history_id = 0;  // 0 when the run holds no history row
    bool is_cli = false;
    std::string cli_output_dir_path;
    std::string original_target_path;
    std::string target;
    std::string outdir;
    std::string indir;
    std::string logfile;
    std::string default_scanignore_path;
    std::string char_encoding;
    std::string target_commit_hash;
    std::string target_commit_branch;
    uint32_t total_filesize_limit = 1000;
    uint32_t cpd_notification_threshold = 22;
    uint32_t initial_cpd_notification_threshold = 22;
    uint32_t cpd_notification_max_cnt = 2000;
    uint32_t one_side_mod_notification_threshold = 20;
    uint32_t force_reset_indexed_db = 0;
    uint32_t days_to_retro = 0;
    uint32_t cnt_to_retro = 0;
    uint32_t retro_span_days = 0;
    bool no_check_commit = false;
    bool disable_one_side_mod = false;
};

struct AnalysisEnv {
    int64_t db_project_id = 0;
    int64_t db_history_id = 0;
    bool is_cli = false;
    std::string cli_output_dir_path;
    std::string original_target_path;
    std::string target;
    std::string outdir;
    std::string indir;
    std::string logfile;
    float total_filesize_limit = 0;
    float cpd_notification_threshold = 0;
    float initial_cpd_notification_threshold = 0;
    uint32_t cpd_notification_max_cnt = 0;
    float one_side_mod_notification_threshold = 0;
    std::string default_scanignore_path;
    std::string char_encoding;
    uint32_t force_reset_indexed_db = 0;
    bool no_check_commit = false;
    std::string experimental_langs;
    std::string disable_past_analysis;
    std::string detect_super_evil;
    uint32_t days_to_retro = 0;
    uint32_t cnt_to_retro = 0;
    uint32_t retro_span_days = 0;
    std::string target_commit_hash;
    std::string target_commit_branch;
    bool disable_one_side_mod = false;

    bool operator==(const AnalysisEnv&) const = default;
};

// The environment variables that override a run's settings, read at every launch.
inline constexpr const char* kCpdNotificationThresholdVar = "CPD_NOTIFICATION_THRESHOLD";
inline constexpr const char* kInitialCpdNotificationThresholdVar =
    "INITIAL_CPD_NOTIFICATION_THRESHOLD";
inline constexpr const char* kCpdNotificationMaxCntVar = "CPD_NOTIFICATION_MAX_CNT";
inline constexpr const char* kOneSideModNotificationThresholdVar =
    "ONE_SIDE_MOD_NOTIFICATION_THRESHOLD";
inline constexpr const char* kExperimentalLangsVar = "TWINSCOPE_EXPERIMENTAL_LANGS";
inline constexpr const char* kDisablePastAnalysisVar = "TWINSCOPE_DISABLE_PAST_ANALYSIS";
inline constexpr const char* kDetectSuperEvilVar = "TWINSCOPE_DETECT_SUPUER_EVIL";

// The engine's settings for a run: the run's arguments with the four numeric overrides and the
// three texts of the environment. A numeric variable that is set (and valid UTF-8) must be an
// unsigned 32-bit decimal ("+" allowed); otherwise the launch fails with an error naming it,
// rather than run with a setting the user did not ask for. Paths keep their bytes on this
// platform (no "\\" rewriting).
Result<AnalysisEnv> build_analysis_env(const AnalysisArgs& args);

// "AnalysisEnv { db_project_id: 1, ..., disable_one_side_mod: false }" for the log.
std::string debug_form(const AnalysisEnv& env);

// The JSON object the engine reads, one camel-case key per field, in the order of the fields:
// the one object the program sends whose keys are not in ascending order.
OrderedJson to_json(const AnalysisEnv& env);

}  // namespace tw::analysis
