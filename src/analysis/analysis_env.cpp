/*
 * Turns a run's arguments into the settings the engine reads, and renders those settings as a log
 * line or a JSON object. Four numbers first pass through the environment, where a variable can
 * replace the argument; the rest is copied field by field, and three further texts come from the
 * environment alone. The first unusable number ends the build with its error, so a caller never
 * gets half-filled settings. The build, the log form and the JSON form each list the fields by
 * hand, so a new field has to be added in all three.
 */
#include "analysis/analysis_env.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "util/env.h"
#include "util/strict_json.h"
#include "util/text_util.h"

namespace tw::analysis {
namespace {

// An optional "+", then decimal digits only, within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text) {
    // std::from_chars does not accept a plus sign, so one is taken off here. Just one: "++5" still
    // starts with "+" afterwards and is refused by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Catches a lone "+", which is empty by now, as well as "-1" and text with a leading blank.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Two failures meet here. "12a" parses as 12 but stops before the end of the text, and
    // 4294967296 is one above the largest 32-bit value, so it sets ec. Leading zeros are fine:
    // "007" gives 7.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The fallback is used just when the environment yields no text. A text that parses wins even when
// it is zero, so "0" overrides a fallback of 22 with 0.
Result<uint32_t> numeric_override(const char* name, uint32_t fallback) {
    auto text = env::get_text(name);
    if (!text) return fallback;
    auto value = parse_u32(*text);
    if (!value)
        return Error(
            fmt::format("environment variable {} must be an unsigned 32-bit whole "
                        "number, not {}",
                        name, quoted_text(*text)));
    return *value;
}

}  // namespace

Result<AnalysisEnv> build_analysis_env(const AnalysisArgs& a) {
    // The four numbers are read before any field is filled, and each error returns at once. With
    // two bad variables, the message names the one that comes first in this order.
    TW_ASSIGN_OR_RETURN(uint32_t cpd_threshold, numeric_override(kCpdNotificationThresholdVar,
                                                                 a.cpd_notification_threshold));
    TW_ASSIGN_OR_RETURN(uint32_t initial_threshold,
                        numeric_override(kInitialCpdNotificationThresholdVar,
                                         a.initial_cpd_notification_threshold));
    TW_ASSIGN_OR_RETURN(uint32_t max_cnt,
                        numeric_override(kCpdNotificationMaxCntVar, a.cpd_notification_max_cnt));
    TW_ASSIGN_OR_RETURN(uint32_t one_side_threshold,
                        numeric_override(kOneSideModNotificationThresholdVar,
                                         a.one_side_mod_notification_threshold));
    AnalysisEnv e;
    e.db_project_id = a.db_project_id;
    e.db_history_id = a.db_history_id;
    e.is_cli = a.is_cli;
    e.cli_output_dir_path = a.cli_output_dir_path;
    e.original_target_path = a.original_target_path;
    e.target = a.target;
    e.outdir = a.outdir;
    e.indir = a.indir;
    e.logfile = a.logfile;
    // A float holds whole numbers exactly up to 16777216; above that, neighbours merge, so
    // 16777217 becomes 16777216. The maximum count below stays an integer and keeps its full
    // range.
    e.total_filesize_limit = float(a.total_filesize_limit);
    e.cpd_notification_threshold = float(cpd_threshold);
    e.initial_cpd_notification_threshold = float(initial_threshold);
    e.cpd_notification_max_cnt = max_cnt;
    e.one_side_mod_notification_threshold = float(one_side_threshold);
    e.default_scanignore_path = a.default_scanignore_path;
    e.char_encoding = a.char_encoding;
    e.force_reset_indexed_db = a.force_reset_indexed_db;
    e.no_check_commit = a.no_check_commit;
    // These three are handed on as raw text and cannot fail the build. A value such as "false" is
    // not interpreted here; it reaches the engine as that word.
    e.experimental_langs = env::get_text(kExperimentalLangsVar).value_or("");
    e.disable_past_analysis = env::get_text(kDisablePastAnalysisVar).value_or("");
    e.detect_super_evil = env::get_text(kDetectSuperEvilVar).value_or("");
    e.days_to_retro = a.days_to_retro;
    e.cnt_to_retro = a.cnt_to_retro;
    e.retro_span_days = a.retro_span_days;
    e.target_commit_hash = a.target_commit_hash;
    e.target_commit_branch = a.target_commit_branch;
    e.disable_one_side_mod = a.disable_one_side_mod;
    return e;
}

std::string debug_form(const AnalysisEnv& e) {
    auto q = [](const std::string& text) { return quoted_text(text); };
    // fmt pairs arguments with placeholders by position, so both lists must keep the same order.
    // Swapping two strings would still compile and would log each under the other's name. The
    // doubled braces print as single ones.
    return fmt::format(
        "AnalysisEnv {{ db_project_id: {}, db_history_id: {}, is_cli: {}, cli_output_dir_path: {}, "
        "original_target_path: {}, target: {}, outdir: {}, indir: {}, logfile: {}, "
        "total_filesize_limit: {}, cpd_notification_threshold: {}, "
        "initial_cpd_notification_threshold: {}, cpd_notification_max_cnt: {}, "
        "one_side_mod_notification_threshold: {}, default_scanignore_path: {}, char_encoding: {}, "
        "force_reset_indexed_db: {}, no_check_commit: {}, experimental_langs: {}, "
        "disable_past_analysis: {}, detect_super_evil: {}, days_to_retro: {}, cnt_to_retro: {}, "
        "retro_span_days: {}, target_commit_hash: {}, target_commit_branch: {}, "
        "disable_one_side_mod: {} }}",
        e.db_project_id, e.db_history_id, e.is_cli, q(e.cli_output_dir_path),
        q(e.original_target_path), q(e.target), q(e.outdir), q(e.indir), q(e.logfile),
        shortest_float_text(e.total_filesize_limit),
        shortest_float_text(e.cpd_notification_threshold),
        shortest_float_text(e.initial_cpd_notification_threshold), e.cpd_notification_max_cnt,
        shortest_float_text(e.one_side_mod_notification_threshold), q(e.default_scanignore_path),
        q(e.char_encoding), e.force_reset_indexed_db, e.no_check_commit, q(e.experimental_langs),
        q(e.disable_past_analysis), q(e.detect_super_evil), e.days_to_retro, e.cnt_to_retro,
        e.retro_span_days, q(e.target_commit_hash), q(e.target_commit_branch),
        e.disable_one_side_mod);
}

// The keys are spelled out instead of being derived from the fields. Renaming a field therefore
// leaves the engine's input unchanged, while renaming a key here needs the same change on the
// engine's side.
OrderedJson to_json(const AnalysisEnv& e) {
    return OrderedJson{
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
