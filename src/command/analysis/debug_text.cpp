/*
 * Turns raw bytes into printable text for logs, with decode_with deciding what counts as valid
 * UTF-8 and the quoting built on the lossy form.
 */
#include "command/analysis/debug_text.h"

#include <fmt/format.h>

#include "command/analysis/text_decode.h"

namespace tw::command::analysis {

std::string utf8_lossy(std::string_view bytes) {
    return decode_with(TextEncoding::Utf8, bytes).text;
}

bool is_valid_utf8(std::string_view bytes) {
    return !decode_with(TextEncoding::Utf8, bytes).had_errors;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char c : utf8_lossy(text)) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (uint8_t(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", unsigned(uint8_t(c)));
                else
                    out += c;
        }
    }
    return out + "\"";
}

}  // namespace tw::command::analysis
