#include "util/text_util.h"

#include <cstdint>

#include <fmt/format.h>

#include "util/printable.h"

namespace tw {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is invalid; `bad` then receives the length
// of its longest valid beginning (at least 1), the part one replacement character stands for.
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    *bad = 1;
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char t = b(i + k);
        if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
        *bad = k + 1;
    }
    return len;
}

// The value of the valid sequence of `len` bytes at s[i].
char32_t decode(std::string_view s, size_t i, size_t len) {
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(s[i]) & kLeadBits[len];
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// The characters written as a backslash and a letter; the single quote only in the path form.
struct ShortEscape {
    char32_t c;
    std::string_view text;
};
constexpr ShortEscape kShortEscapes[] = {
    {'\\', "\\\\"}, {'"', "\\\""}, {'\'', "\\'"}, {'\t', "\\t"},
    {'\r', "\\r"},  {'\n', "\\n"}, {'\0', "\\0"},
};

void append_char(std::string& out, char32_t c, std::string_view bytes, bool escape_single_quote) {
    for (const ShortEscape& e : kShortEscapes) {
        if (e.c != c || (c == '\'' && !escape_single_quote)) continue;
        out += e.text;
        return;
    }
    if (is_printable(c))
        out += bytes;
    else
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
}

// Quotes `s`; `on_invalid` writes the stand-in for an invalid sequence of `n` bytes.
template <class OnInvalid>
std::string quote(std::string_view s, bool escape_single_quote, OnInvalid on_invalid) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        size_t bad;
        size_t len = utf8_sequence(s, i, &bad);
        if (len == 0) {
            on_invalid(out, s.substr(i, bad));
            i += bad;
        } else {
            append_char(out, decode(s, i, len), s.substr(i, len), escape_single_quote);
            i += len;
        }
    }
    out += '"';
    return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::optional<size_t> utf8_error_offset(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t bad;
        size_t len = utf8_sequence(bytes, i, &bad);
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad;
        size_t len = utf8_sequence(bytes, i, &bad);
        if (len == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string quoted_text(std::string_view text) {
    return quote(text, false, [](std::string& out, std::string_view) { out += kReplacement; });
}

std::string quoted_path_text(std::string_view path_bytes) {
    return quote(path_bytes, true, [](std::string& out, std::string_view bad) {
        for (unsigned char c : bad) out += fmt::format("\\u{{{:x}}}", c);
    });
}

std::string trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(kBlanks);
    return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace tw
