// Diagnostic text forms of records in log lines.
#pragma once

#include <string>
#include <string_view>

namespace tw::command::analysis {

// The text in double quotes with \\, \", \n, \r, \t escaped and other control characters
// written as \u{hex}; invalid UTF-8 is shown as U+FFFD.
std::string quoted_text(std::string_view text);

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tw::command::analysis
