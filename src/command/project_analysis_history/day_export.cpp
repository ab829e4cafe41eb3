// The day export: the run logs of one project's histories analysed on one date, in one zip file.
#include <fmt/format.h>

#include "command/error_reply.h"
#include "command/project_analysis_history/log_file.h"
#include "command/project_analysis_history/project_analysis_history.h"
#include "entities/project_analysis_history.h"
#include "util/zip_writer.h"

namespace tw::command::project_analysis_history {
namespace {

namespace ent = tw::entities;

constexpr const char* kBadDateTime = "Failed to parse date time";
constexpr const char* kNoFileName = "File name is not present";

// The digits of text[at, at + n) as a number, or -1.
int digits(std::string_view text, size_t at, size_t n) {
    int value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The two forms analyzed_at is written in: by a failed run, and by the import (its "Z" is a
// literal letter, the time is local).
bool has_known_form(std::string_view t) {
    if (t.size() != 19 && t.size() != 24) return false;
    auto at = [&](size_t i, char c) { return t[i] == c; };
    bool date = at(4, '-') && at(7, '-') && at(13, ':') && at(16, ':');
    if (t.size() == 19) return date && at(10, ' ');
    if (t.size() == 24)
        return date && at(10, 'T') && at(19, '.') && digits(t, 20, 3) >= 0 && at(23, 'Z');
    return false;
}

// Adds one history's log as an entry. Its errors are whole reply texts.
Status add_entry(ZipWriter& zip, const ent::ProjectAnalysisHistory& row,
                 const ZipEntryOptions& options) {
    auto time = entry_time_text(row.analyzed_at.value_or(""));
    if (!time) return Error(kBadDateTime);
    auto file_name = log_file_name(row.log_filepath);
    if (!file_name) return Error(kNoFileName);
    if (auto begun = zip.begin_entry(*time + "_" + *file_name, options); !begun.ok())
        return error_reply(begun.error());
    // A log that cannot be read leaves its entry empty and ends the export.
    auto bytes = read_log_file(row.log_filepath);
    if (!bytes.ok()) return error_reply(bytes.error());
    if (auto written = zip.write(*bytes); !written.ok()) return error_reply(written.error());
    return {};
}

}  // namespace

std::optional<std::string> entry_time_text(std::string_view t) {
    if (!has_known_form(t)) return std::nullopt;
    int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}", year, month, day, hour, minute, second);
}

std::optional<std::string> log_file_name(std::string_view path) {
    // Empty and "." components say nothing; the last other one names the file unless it is "..".
    std::string_view last;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (last.empty() || last == "..") return std::nullopt;
    return std::string(last);
}

Result<Json> download_day_analysis_histories(const db::DbPool& pool, int64_t project_id,
                                             const std::string& date, const std::string& out_path,
                                             const Clock& clock) {
    auto rows = ent::project_analysis_history::get_all_by_day(pool, project_id, date);
    if (!rows.ok()) return error_reply(rows.error());
    auto zip = ZipWriter::create(out_path);
    if (!zip.ok()) return error_reply(zip.error());
    // One time for every entry, taken before the first.
    ZipEntryOptions options{0755, clock.now()};
    // On a failure the writer closes the archive with the entries begun so far.
    for (const auto& row : *rows) TW_TRY(add_entry(*zip, row, options));
    if (auto closed = zip->close(); !closed.ok()) return error_reply(closed.error());
    return Json(nullptr);
}

}  // namespace tw::command::project_analysis_history
