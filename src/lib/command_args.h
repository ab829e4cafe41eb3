// Strict decoding of command arguments. Each argument is read from the call's JSON object by its
// key and converted by the rules of its C++ type; nothing is converted between JSON types (no
// number from a string, no boolean from a number), integer types refuse fractions and exponents
// (1.5, 2.0, 1e3) and values out of their range, and a missing key or null is refused unless the
// type is std::optional. The first refused argument ends the decoding with
// "invalid args `{key}` for command `{command}`: {reason}".
//
//   auto args = decode_args(command, arguments, Arg<std::string>{"repoPath"},
//                           Arg<uint64_t>{"retroSpanDays"});
//   if (!args.ok()) reply_error(args.error().message());
//   auto [repo_path, retro_span_days] = std::move(args).value();
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json_util.h"
#include "util/result.h"

namespace tw::lib {

std::string command_not_found_text(std::string_view command);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

// The reasons for a value of the wrong kind: "invalid type: string \"5\", expected a signed
// 64-bit integer", "invalid value: integer `4294967296`, expected an unsigned 32-bit integer".
std::string describe_json_value(const Json& value);
std::string invalid_type_reason(const Json& found, std::string_view expected);
std::string invalid_value_reason(const Json& found, std::string_view expected);

// Integer kinds by their range; the values of the wire are at most 64 bits wide.
struct IntegerKind {
    const char* expected;
    __int128 min;
    __int128 max;
};
Result<__int128> decode_integer(const Json& value, const IntegerKind& kind);

// An enumeration by the exact (case-sensitive) names of its variants. Besides the bare name, an
// object whose one key is such a name (and whose value is null) is accepted. Returns the index.
Result<size_t> decode_enum_index(const Json& value, std::span<const std::string_view> names);

// Specialise for an enumeration to decode it: `static constexpr std::array names` (the wire
// names) and `static constexpr std::array values` (the matching enumerators, same order).
template <class E>
struct EnumNames;

template <class T>
struct ArgCodec;

template <>
struct ArgCodec<std::string> {
    static constexpr const char* expected = "a string";
    static Result<std::string> decode(const Json& v) {
        if (!v.is_string()) return Error(invalid_type_reason(v, expected));
        return v.get<std::string>();
    }
};

template <>
struct ArgCodec<bool> {
    static constexpr const char* expected = "a boolean";
    static Result<bool> decode(const Json& v) {
        if (!v.is_boolean()) return Error(invalid_type_reason(v, expected));
        return v.get<bool>();
    }
};

template <class I>
struct IntegerCodec {
    static Result<I> decode(const Json& v) {
        static const IntegerKind kind = make_kind();
        TW_ASSIGN_OR_RETURN(__int128 n, decode_integer(v, kind));
        return static_cast<I>(n);
    }
    static IntegerKind make_kind() {
        const char* expected = std::is_same_v<I, int32_t>    ? "a signed 32-bit integer"
                               : std::is_same_v<I, int64_t>  ? "a signed 64-bit integer"
                               : std::is_same_v<I, uint32_t> ? "an unsigned 32-bit integer"
                                                             : "an unsigned 64-bit integer";
        return {expected, std::numeric_limits<I>::min(), std::numeric_limits<I>::max()};
    }
};
template <>
struct ArgCodec<int32_t> : IntegerCodec<int32_t> {};
template <>
struct ArgCodec<int64_t> : IntegerCodec<int64_t> {};
template <>
struct ArgCodec<uint32_t> : IntegerCodec<uint32_t> {};
template <>
struct ArgCodec<uint64_t> : IntegerCodec<uint64_t> {};

template <class T>
struct ArgCodec<std::optional<T>> {
    static Result<std::optional<T>> decode(const Json& v) {
        if (v.is_null()) return std::optional<T>();
        TW_ASSIGN_OR_RETURN(T inner, ArgCodec<T>::decode(v));
        return std::optional<T>(std::move(inner));
    }
};

std::string element_reason(size_t index, const std::string& reason);

template <class T>
struct ArgCodec<std::vector<T>> {
    static Result<std::vector<T>> decode(const Json& v) {
        if (!v.is_array()) return Error(invalid_type_reason(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            auto item = ArgCodec<T>::decode(v[i]);
            if (!item.ok()) return Error(element_reason(i, item.error().message()));
            out.push_back(std::move(item).value());
        }
        return out;
    }
};

template <class E>
requires std::is_enum_v<E>
struct ArgCodec<E> {
    static Result<E> decode(const Json& v) {
        TW_ASSIGN_OR_RETURN(size_t index, decode_enum_index(v, EnumNames<E>::names));
        return EnumNames<E>::values[index];
    }
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// One argument of a command: its key on the wire and, by its type, its kind.
template <class T>
struct Arg {
    std::string_view key;
};

// Decodes one argument; the error is the whole argument-error text.
template <class T>
Result<T> decode_arg(std::string_view command, const Json& arguments, std::string_view key) {
    const Json* found = nullptr;
    if (arguments.is_object()) {
        auto it = arguments.find(std::string(key));
        if (it != arguments.end()) found = &*it;
    }
    if (!found) {
        if constexpr (is_optional_v<T>) {
            return T();
        } else {
            return Error(invalid_args_text(key, command, missing_key_reason(command, key)));
        }
    }
    auto value = ArgCodec<T>::decode(*found);
    if (!value.ok()) return Error(invalid_args_text(key, command, value.error().message()));
    return value;
}

// Decodes the arguments in order, stopping at the first refused one.
template <class... T>
Result<std::tuple<T...>> decode_args(std::string_view command, const Json& arguments,
                                     const Arg<T>&... specs) {
    std::tuple<std::optional<T>...> slots;
    std::optional<Error> failure;
    auto step = [&](auto& slot, std::string_view key) {
        using V = typename std::decay_t<decltype(slot)>::value_type;
        auto value = decode_arg<V>(command, arguments, key);
        if (!value.ok()) {
            failure = std::move(value).error();
            return false;
        }
        slot.emplace(std::move(value).value());
        return true;
    };
    std::apply([&](auto&... slot) { (void)(step(slot, specs.key) && ...); }, slots);
    if (failure) return std::move(*failure);
    return std::apply([](auto&... slot) { return std::tuple<T...>(std::move(*slot)...); }, slots);
}

}  // namespace tw::lib
