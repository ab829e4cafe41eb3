// UTF-8 checks, the quoted (diagnostic) forms of texts and paths, and trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Offset of the first byte that does not start a valid UTF-8 sequence, or nothing.
std::optional<size_t> utf8_error_offset(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
    return !utf8_error_offset(bytes);
}
// Each invalid sequence (its longest valid beginning, at least one byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text in double quotes, with \\, \", \n, \r, \t and \0 escaped and every other character
// that is not printable (util/printable.h) written as \u{hex}; invalid UTF-8 is shown as U+FFFD.
std::string quoted_text(std::string_view text);
// The quoted form of a path, for every error text and log line that names one: as above, and
// the single quote escaped too (\'); each byte that is not valid UTF-8 is written as \u{hex}.
std::string quoted_path_text(std::string_view path_bytes);

// The text without the ASCII blanks (space, \t, \n, \v, \f, \r) at its two ends.
std::string trim(std::string_view text);

}  // namespace tw
