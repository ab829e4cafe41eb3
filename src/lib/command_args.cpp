/*
 * Holds the parts of argument decoding that don't depend on a template type: the error texts, and
 * the decoding of integers and enumeration names. The codecs in the header call these and get back
 * a value or a bare reason; decode_arg then wraps the reason with the key and the command. The
 * wording is built up in layers, so a reason made here should not name the argument itself.
 */
#include "lib/command_args.h"

#include <fmt/format.h>

namespace tw::lib {
namespace {

std::string int128_text(__int128 n) {
    // The loop below writes no digit for zero.
    if (n == 0) return "0";
    bool negative = n < 0;
    // Negated as unsigned, because the smallest __int128 has no positive counterpart and negating
    // it as signed would overflow.
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(n) : n;
    std::string digits;
    while (u) {
        // The lowest digit comes out first, so each goes to the front: 120 grows as "0", "20",
        // "120".
        digits.insert(digits.begin(), char('0' + int(u % 10)));
        u /= 10;
    }
    return negative ? "-" + digits : digits;
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
    return fmt::format("command {} not found", command);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", dump_json(v));
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", dump_json(v));
        case Json::value_t::string:
            // No backticks here: the dumped string already carries its own quotes.
            return fmt::format("string {}", dump_json(v));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type_reason(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string invalid_value_reason(const Json& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

std::string element_reason(size_t index, const std::string& reason) {
    return fmt::format("{} at index {}", reason, index);
}

Result<__int128> decode_integer(const Json& v, const IntegerKind& kind) {
    __int128 n;
    // Must be tested first, since is_number_integer is also true for unsigned values:
    // 18446744073709551615 read as int64_t would become -1. The 128-bit n holds both 64-bit
    // ranges, so the range check below compares exact values.
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        n = v.get<int64_t>();
    } else {
        // Floats included: 2.0 and 1e3 are written as numbers with a fraction or exponent.
        return Error(invalid_type_reason(v, kind.expected));
    }
    // For an unsigned 32-bit kind, -1 falls below min 0 and 4294967296 lies above max 4294967295;
    // both are refused, not wrapped.
    if (n < kind.min || n > kind.max)
        return Error(
            fmt::format("invalid value: integer `{}`, expected {}", int128_text(n), kind.expected));
    return n;
}

Result<size_t> decode_enum_index(const Json& v, std::span<const std::string_view> names) {
    // Built up front because both errors below use it; the names a and b give "one of `a`, `b`".
    std::string expected = "one of";
    for (size_t i = 0; i < names.size(); ++i)
        expected += fmt::format("{}`{}`", i == 0 ? " " : ", ", names[i]);
    // Points into v, either at the string itself or at the object's key, so the name is not
    // copied.
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = v.get_ptr<const std::string*>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = &v.begin().key();
    } else {
        // An object that doesn't fit, such as {"a": 1}, ends here as "invalid type: map", even
        // when its key is a valid name.
        return Error(invalid_type_reason(v, expected));
    }
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return i;
    return Error(fmt::format("unknown variant `{}`, expected {}", *name, expected));
}

}  // namespace tw::lib
