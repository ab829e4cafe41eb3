// Reading a run's log file whole, for the log command and the day export.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace tw::command::project_analysis_history {

// Logs larger than this are refused rather than read into memory.
inline constexpr size_t kMaxLogBytes = size_t{256} << 20;

// The bytes of a regular file (links followed), at most kMaxLogBytes of them. A failed open
// answers the system's text ("No such file or directory (os error 2)"), a path holding a NUL
// is refused, and any other failure is "<path>: <reason>".
Result<std::string> read_log_file(const std::string& path);

}  // namespace tw::command::project_analysis_history
