// Reading a run's log file whole, for the log command and the day export.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace tw::command::project_analysis_history {

// Logs larger than this are refused rather than read into memory.
inline constexpr uint64_t kMaxLogBytes = 256ull << 20;

// The bytes of a regular file (links followed), at most kMaxLogBytes of them. Errors are the
// system's text ("No such file or directory (os error 2)") or name the refused file.
Result<std::string> read_log_file(const std::string& path);

}  // namespace tw::command::project_analysis_history
