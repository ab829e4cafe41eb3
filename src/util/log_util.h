// The process's logger: one line format, a level filter by target prefix, and the outputs each
// record goes to in order (application log file, standard output, "log://log" to every window,
// then the log files of the analysis runs in progress registered through the log proxy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/result.h"
#include "util/time_util.h"

namespace tw::log_util {

enum class LogOutput { LogDir, Stdout, Webview };

inline constexpr uint64_t kDefaultMaxFileSize = 40'000;
// The target under which the gitignore-style path matching logs; kept at info.
inline constexpr const char* kGlobMatchTarget = "twinscope::util::glob_match";

struct LoggerConfig {
    std::vector<LogOutput> outputs;
    uint64_t max_file_size = kDefaultMaxFileSize;
    long utc_offset_seconds = 0;  // east of UTC; fixed for the whole run
    log::Level default_level = log::Level::Trace;
    std::vector<std::pair<std::string, log::Level>> target_levels;
    const Clock* clock = &system_clock();

    // Sets the offset the line time stamps use.
    LoggerConfig& set_utc_offset(long seconds) {
        utc_offset_seconds = seconds;
        return *this;
    }
    // A later level for the same target replaces an earlier one.
    LoggerConfig& add_target_level(std::string target, log::Level level);
};

// The configuration start-up builds: file, stdout and windows; trace by default; the glob
// matcher at info.
LoggerConfig default_config(long utc_offset_seconds);

// Sends one formatted line with its payload level (payload_level) to every window as "log://log".
using RecordEmitter = std::function<void(const std::string& line, int level)>;

// What the outputs need of the application.
struct LogHost {
    std::optional<std::filesystem::path> log_dir;  // the application log folder
    std::string product_name = "Twinscope";        // the file is <product_name>.log
    RecordEmitter emit_record;                     // null: no window output
};

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target][line] message", time shifted by the offset; line 0
// leaves the brackets empty.
std::string format_line(const log::Record& record, TimePoint now, long utc_offset_seconds);

// The most one record's line holds on its way to a page: a message of many megabytes (a page's
// console, a path from outside) must not flood the pages. The log files receive the record
// whole, as it was logged; so does standard output, unless nobody reads it (standard_output.h).
inline constexpr size_t kMaxRecordLineBytes = 64u << 10;
// Cuts a longer UTF-8 line at a character boundary to at most `max` bytes, ending it with
// " [<n> bytes left out]".
void bound_record_line(std::string& line, size_t max = kMaxRecordLineBytes);

// Whether a record passes: the longest "::"-segment prefix of target listed in target_levels
// decides, else default_level.
bool level_passes(const LoggerConfig& config, log::Level level, std::string_view target);

// Builds the outputs and installs the logger. Fails (installing nothing) when the log folder is
// unknown or the file cannot be prepared; an already installed logger is reported on standard
// error and is not an error.
Status setup_logger(LoggerConfig config, LogHost host);

// The log proxy: while a path is registered every record is appended to that file too.
void set_log_proxy(const std::filesystem::path& path);
void clear_log_proxy(const std::filesystem::path& path);

// The "log://log" payload level for a record level: error 5 ... trace 1.
inline int payload_level(log::Level level) {
    return 6 - static_cast<int>(level);
}

}  // namespace tw::log_util
