/*
 * Turns the two kinds of result file into typed records, and those records into other texts. The
 * schema_for specialisations tie JSON keys to struct members for the strict readers. A load reads
 * the file whole, checks that it is UTF-8 and only then parses it; a parse error is logged with
 * the text around it. The remaining functions work on values already read and share no state:
 * stored JSON, diagnostic texts, local time text and detected-file keys.
 */
#include "project_analysis_handler/result_files.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "util/json_util.h"
#include "util/log.h"
#include "util/posix_file.h"

namespace tw::strict_json {

using namespace tw::project_analysis_handler;

// Field order is the order of the array form of each record.
template <>
const RecordSchema& schema_for<GroupCpdSsFiles>() {
    static const FieldSpec fields[] = {make_field<&GroupCpdSsFiles::filepath>("filepath")};
    static const RecordSchema schema{"GroupCpdSsFiles", fields};
    return schema;
}

template <>
const RecordSchema& schema_for<AnalysisOverview>() {
    using O = AnalysisOverview;
    // The strings are the keys of the file format: a member can be renamed freely, a string
    // cannot. In the array form the position picks the field, so a new entry in the middle would
    // shift those after it.
    static const FieldSpec fields[] = {
        make_field<&O::started_at_msec>("startedAtMsec"),
        make_field<&O::ended_at_msec>("endedAtMsec"),
        make_field<&O::aborted>("aborted"),
        make_field<&O::total_block_cnt>("totalBlockCnt"),
        make_field<&O::filtered_block_cnt>("filteredBlockCnt"),
        make_field<&O::total_cpd_group_cnt>("totalCpdGroupCnt"),
        make_field<&O::filtered_cpd_group_cnt>("filteredCpdGroupCnt"),
        make_field<&O::total_stmt_cnt>("totalStmtCnt"),
        make_field<&O::total_cpd_stmt_cnt>("totalCpdStmtCnt"),
        make_field<&O::total_cpd_ratio>("totalCpdRatio"),
        make_field<&O::commit_hash>("commitHash"),
        make_field<&O::commit_at_msec>("commitAtMsec"),
    };
    static const RecordSchema schema{"AnalysisOverview", fields};
    return schema;
}

// Nested records have their schemas above the record that holds them, and all schemas stand before
// the readers: C++ needs an explicit specialisation declared before the first use that would
// instantiate it.
template <>
const RecordSchema& schema_for<FileList>() {
    static const FieldSpec fields[] = {
        make_field<&FileList::analysis_status>("analysisStatus"),
        make_field<&FileList::analysis_overview>("analysisOverview"),
        make_field<&FileList::group_cpd_ss_files>("groupCpdSsFiles"),
    };
    static const RecordSchema schema{"FileList", fields};
    return schema;
}

template <>
const RecordSchema& schema_for<MaxMetrics>() {
    static const FieldSpec fields[] = {
        make_field<&MaxMetrics::pickup_point_log>("pickupPointLog"),
        make_field<&MaxMetrics::pickup_point_level>("pickupPointLevel"),
        make_field<&MaxMetrics::similarity_score>("similarityScore"),
        make_field<&MaxMetrics::similar_statements>("similarStatements"),
    };
    static const RecordSchema schema{"MaxMetrics", fields};
    return schema;
}

template <>
const RecordSchema& schema_for<LastSuperEvil>() {
    static const FieldSpec fields[] = {make_field<&LastSuperEvil::at_msec>("at_msec")};
    static const RecordSchema schema{"LastSuperEvil", fields};
    return schema;
}

template <>
const RecordSchema& schema_for<CpdGroupEx>() {
    using G = CpdGroupEx;
    static const FieldSpec fields[] = {
        make_field<&G::bookmarked>("bookmarked"),
        make_field<&G::max_not_first_new_at_msec>("max_not_first_new_at_msec"),
        make_field<&G::max_last_mod_at_msec>("max_last_mod_at_msec"),
        make_field<&G::max_last_super_evil>("max_last_super_evil"),
        make_field<&G::max_last_update_at_msec>("max_last_update_at_msec"),
    };
    static const RecordSchema schema{"CpdGroupEx", fields};
    return schema;
}

template <>
const RecordSchema& schema_for<AppFileDiffNew>() {
    static const FieldSpec fields[] = {
        make_field<&AppFileDiffNew::line_from>("lineFrom"),
        make_field<&AppFileDiffNew::line_to>("lineTo"),
    };
    static const RecordSchema schema{"AppFileDiffNew", fields};
    return schema;
}

template <>
const RecordSchema& schema_for<AppFileDiff>() {
    static const FieldSpec fields[] = {
        make_field<&AppFileDiff::full_filepath>("fullFilepath"),
        make_field<&AppFileDiff::new_range>("new"),
    };
    static const RecordSchema schema{"AppFileDiff", fields};
    return schema;
}

template <>
const RecordSchema& schema_for<CpdJson>() {
    static const FieldSpec fields[] = {
        make_field<&CpdJson::key>("key"),
        make_field<&CpdJson::inconsistent>("inconsistent"),
        make_field<&CpdJson::same_as_parent>("sameAsParent"),
        make_field<&CpdJson::issue_level>("issueLevel"),
        make_field<&CpdJson::analyzed_at_msec>("analyzedAtMsec"),
        make_field<&CpdJson::max_metrix>("maxMetrix"),
        make_field<&CpdJson::cpd_group_ex>("cpdGroupEx"),
        make_field<&CpdJson::app_file_diffs>("appFileDiffs"),
    };
    static const RecordSchema schema{"CpdJson", fields};
    return schema;
}

}  // namespace tw::strict_json

namespace tw::project_analysis_handler {
namespace {

// The same text as kRunLogTarget in project_analysis_handler.h, repeated by hand: change both
// together, or the run's records split over two targets.
constexpr const char* kTarget = "twinscope::project_analysis_handler";

template <class T>
std::string optional_text(const std::optional<T>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}

std::string optional_float_text(const std::optional<double>& v) {
    return v ? fmt::format("Some({})", shortest_float_text(*v)) : "None";
}

// Through the shared reader: the import holds its write transaction meanwhile, so a FIFO or an
// endless file must fail at once.
Result<std::string> read_opened_utf8_file(int fd, const std::string& path) {
    auto read = read_opened_file(fd);
    if (!read) return Error(fmt::format("failed to read {}: {}", path, read.error().message()));
    std::string text = std::move(read).value();
    if (!is_valid_utf8(text))
        return Error(fmt::format("{}: stream did not contain valid UTF-8", path));
    return text;
}

Result<std::string> read_utf8_file(const std::string& path) {
    auto fd = open_for_reading(path);
    if (!fd) return Error(fmt::format("failed to open {}: {}", path, fd.error().message()));
    return read_opened_utf8_file(fd->get(), path);
}

// Parses the text of the file at `path`; on a parse error logs the block around it.
template <class T, class Reader>
Result<T> parse_logged(const std::string& path, std::string_view text, Reader reader,
                       const char* file_name) {
    auto parsed = reader(text);
    if (parsed.ok()) return std::move(parsed).value();
    const strict_json::JsonError& error = parsed.error();
    // window.snippet is a view into `text`, so the log lines must be written while the text is
    // alive; load() keeps it in a local for that time.
    ContextWindow window = context_window(text, error.column);
    const std::string rule(40, '=');
    TW_LOG_ERROR(kTarget, "[Error] {}", rule);
    TW_LOG_ERROR(kTarget, "[Error] Failed to load {}: {}", file_name, path);
    TW_LOG_ERROR(kTarget, "[Error] Context: {}({}-{}): {}", file_name, window.start, window.end,
                 window.snippet);
    TW_LOG_ERROR(kTarget, "[Error] Error message: {}", error.diagnostic());
    TW_LOG_ERROR(kTarget, "[Error] {}", rule);
    return Error(error.message());
}

template <class T, class Reader>
Result<T> load(const std::string& path, Reader reader, const char* file_name) {
    TW_ASSIGN_OR_RETURN(std::string text, read_utf8_file(path));
    return parse_logged<T>(path, text, reader, file_name);
}

// C++ division cuts towards zero, so times before 1970 need a step down: -1 / 86400 is 0, yet the
// second before the epoch belongs to day -1. An exact division such as -86400 / 86400 stays at -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The proleptic Gregorian year of a day count since 1970-01-01.
std::int64_t year_of_days(std::int64_t days) {
    // Moves day 0 to 1 March of year 0. With years that start in March, the leap day is the last
    // day of its year and needs no special case.
    days += 719468;
    // The calendar repeats every 400 years, or 146097 days; rounding down keeps doe in 0..146096
    // for negative days too.
    std::int64_t era = floor_div(days, 146097);
    std::int64_t doe = days - era * 146097;
    // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
    // era. For 1970-01-01, doe is 135080 and yoe is (135080 - 92 + 3 - 0) / 365 = 369.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    // mp counts months from March, so 10 and 11 are January and February, which belong to the next
    // calendar year: 369 + 4 * 400 + 1 = 1970.
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

std::string year_text(std::int64_t year) {
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    if (year > 9999) return fmt::format("+{}", year);
    return fmt::format("-{:04}", -year);
}

}  // namespace

strict_json::JsonResult<FileList> read_file_list(std::string_view text) {
    return strict_json::read<FileList>(text);
}

strict_json::JsonResult<CpdJson> read_cpd_json(std::string_view text) {
    return strict_json::read<CpdJson>(text);
}

// The keys repeat those of the schemas above by hand, in the same order. A field added to
// AnalysisOverview has to be added here as well, or the stored text lacks it.
std::string write_stored_file_list(const FileList& file_list) {
    const AnalysisOverview& o = file_list.analysis_overview;
    auto optional_number = [](const auto& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    // nlohmann writes a non-finite double as null itself.
    OrderedJson overview = OrderedJson::object();
    overview["startedAtMsec"] = o.started_at_msec;
    overview["endedAtMsec"] = o.ended_at_msec;
    overview["aborted"] = o.aborted;
    overview["totalBlockCnt"] = o.total_block_cnt;
    overview["filteredBlockCnt"] = o.filtered_block_cnt;
    overview["totalCpdGroupCnt"] = o.total_cpd_group_cnt;
    overview["filteredCpdGroupCnt"] = o.filtered_cpd_group_cnt;
    overview["totalStmtCnt"] = o.total_stmt_cnt;
    overview["totalCpdStmtCnt"] = o.total_cpd_stmt_cnt;
    overview["totalCpdRatio"] = optional_number(o.total_cpd_ratio);
    overview["commitHash"] = o.commit_hash;
    overview["commitAtMsec"] = optional_number(o.commit_at_msec);
    // Made as an array from the start, so an empty group list is stored as [] and not as null.
    OrderedJson groups = OrderedJson::array();
    for (const auto& g : file_list.group_cpd_ss_files) {
        OrderedJson entry = OrderedJson::object();
        entry["filepath"] = g.filepath;
        groups.push_back(std::move(entry));
    }
    OrderedJson doc = OrderedJson::object();
    doc["analysisStatus"] = file_list.analysis_status;
    doc["analysisOverview"] = std::move(overview);
    doc["groupCpdSsFiles"] = std::move(groups);
    // With the `replace` handler, bytes that are not valid UTF-8 are written as U+FFFD; the
    // default handler would throw.
    return doc.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string to_diagnostic(const AnalysisOverview& o) {
    return fmt::format(
        "AnalysisOverview {{ started_at_msec: {}, ended_at_msec: {}, aborted: {}, "
        "total_block_cnt: {}, filtered_block_cnt: {}, total_cpd_group_cnt: {}, "
        "filtered_cpd_group_cnt: {}, total_stmt_cnt: {}, total_cpd_stmt_cnt: {}, "
        "total_cpd_ratio: {}, commit_hash: {}, commit_at_msec: {} }}",
        o.started_at_msec, o.ended_at_msec, o.aborted, o.total_block_cnt, o.filtered_block_cnt,
        o.total_cpd_group_cnt, o.filtered_cpd_group_cnt, o.total_stmt_cnt, o.total_cpd_stmt_cnt,
        optional_float_text(o.total_cpd_ratio), quoted_text(o.commit_hash),
        optional_text(o.commit_at_msec));
}

std::string to_diagnostic(const LastSuperEvil& evil) {
    return fmt::format("LastSuperEvil {{ at_msec: {} }}", evil.at_msec);
}

std::string to_diagnostic(const CpdGroupEx& g) {
    std::string evil = g.max_last_super_evil
                           ? fmt::format("Some({})", to_diagnostic(*g.max_last_super_evil))
                           : "None";
    return fmt::format(
        "CpdGroupEx {{ bookmarked: {}, max_not_first_new_at_msec: {}, max_last_mod_at_msec: {}, "
        "max_last_super_evil: {}, max_last_update_at_msec: {} }}",
        g.bookmarked, optional_text(g.max_not_first_new_at_msec),
        optional_text(g.max_last_mod_at_msec), evil, g.max_last_update_at_msec);
}

// Takes up to 50 bytes on each side: column 120 of 300 bytes gives 70..170, column 20 of 40 gives
// 0..40. A column past the end is accepted too.
ContextWindow context_window(std::string_view text, std::size_t column) {
    std::size_t len = text.size();
    std::size_t start = column < 50 ? 0 : column - 50;
    // column < len is tested first because the sizes are unsigned: len - column would wrap round
    // for a column past the end.
    std::size_t end = column < len && len - column > 50 ? column + 50 : len;
    // For column 500 of a 100-byte text, start is 450 and end is 100; without this line substr
    // would throw, as its start lies past the text.
    if (start > end) start = end;
    // A byte of the form 10xxxxxx lies inside a UTF-8 character, so start moves back and end moves
    // on until neither cuts one. The test i < len keeps end == len from reading past the text.
    auto continuation = [&](std::size_t i) {
        return i < len && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    while (start > 0 && continuation(start)) --start;
    while (end < len && continuation(end)) ++end;
    return ContextWindow{start, end, text.substr(start, end - start)};
}

Result<FileList> load_filelist_json(const std::string& path) {
    return load<FileList>(path, read_file_list, "filelist.json");
}

Result<CpdJson> load_cpd_json(const std::string& path) {
    return load<CpdJson>(path, read_cpd_json, "cpdjson");
}

Result<std::string> read_opened_result_file(int fd, const std::string& path) {
    return read_opened_utf8_file(fd, path);
}

Result<CpdJson> parse_cpd_json(const std::string& path, std::string_view text) {
    return parse_logged<CpdJson>(path, text, read_cpd_json, "cpdjson");
}

Result<std::string> msec_to_datetime_string(std::int64_t msec) {
    // Seconds round down, so the milliseconds must be brought into 0..999: msec -1 gives second -1
    // and, as % keeps the sign of the dividend, -1 + 1000 = 999, the last millisecond of 1969 in
    // UTC.
    std::int64_t secs = floor_div(msec, 1000);
    std::int64_t millis = msec % 1000;
    if (millis < 0) millis += 1000;
    // The year is worked out in UTC first, so that localtime_r is only asked about years that fit
    // tm_year.
    std::int64_t utc_year = year_of_days(floor_div(secs, 86400));
    if (utc_year < kMinYear || utc_year > kMaxYear) return Error("Invalid timestamp");
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return Error("Invalid timestamp");
    // The time zone can carry a time near the limits over a year's end, so the local year is
    // checked again.
    std::int64_t year = std::int64_t(tm.tm_year) + 1900;
    if (year < kMinYear || year > kMaxYear) return Error("Invalid timestamp");
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text(year), tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::vector<std::string> detected_file_keys(const std::vector<AppFileDiff>& app_file_diffs) {
    std::vector<std::string> keys;
    keys.reserve(app_file_diffs.size());
    for (const auto& d : app_file_diffs)
        keys.push_back(
            fmt::format("{}::{}-{}", d.full_filepath, d.new_range.line_from, d.new_range.line_to));
    // std::unique drops only equal neighbours, so the sort must come first. The order is that of
    // text and not of numbers: for one file, ::10-12 comes before ::9-11.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace tw::project_analysis_handler
