// Bytes of a source or settings file to text, by the project's encoding name. Decoding never
// fails: malformed input tries the other encodings and, when none fits, keeps the first reading
// with U+FFFD in place of each malformed sequence.
#pragma once

#include <string>
#include <string_view>

namespace tw::command::analysis {

enum class TextEncoding { Utf8, ShiftJis, EucJp, Utf16Le, Utf16Be };

struct Decoded {
    std::string text;  // UTF-8
    bool had_errors = false;
};

// One decoder as the WHATWG Encoding Standard defines it, without byte-order-mark handling.
Decoded decode_with(TextEncoding encoding, std::string_view bytes);

// The encoding a name selects: "utf8", "sjis", "eucjp", "utf16le", "utf16be"; anything else
// (compared exactly: "UTF8", "utf-8", "") is UTF-8.
TextEncoding encoding_for_name(std::string_view name);

// Decodes by name, honouring a leading byte-order mark (EF BB BF, FF FE, FE FF) over the name
// and falling back to UTF-8, Shift_JIS, EUC-JP, UTF-16LE, UTF-16BE on errors. "autonkf"
// converts the bytes with nkf first, and decodes them as received when that fails.
std::string decode_text_bytes(std::string_view bytes, std::string_view encoding_name);

}  // namespace tw::command::analysis
