// Strict reading of JSON documents into fixed records: every field has exactly one key, a field's
// key may not repeat, required fields must be present, integers must fit their field's width and
// sign, and a record may also be written as an array of its field values in field order. Keys
// that are no field are skipped with their values. Errors carry the 1-based line and the column
// (bytes consumed on that line) where reading stopped.
//
// A record type T is made readable by specializing tw::strict_json::schema_for<T>() to return a
// RecordSchema built from make_field<&T::member>("key") entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/text_util.h"

namespace tw {

// Shortest decimal text that reads back to the same double, always with a fraction digit for
// whole numbers (1.0) and with an exponent for very large or small magnitudes (1e16, 1e-5).
std::string shortest_float_text(double value);

}  // namespace tw

namespace tw::strict_json {

struct JsonError {
    std::string description;
    std::size_t line = 1;
    std::size_t column = 0;

    // "<description> at line L column C"
    std::string message() const;
    // Error("<description>", line: L, column: C)
    std::string diagnostic() const;
    bool operator==(const JsonError&) const = default;
};

// A record read from JSON, or the first problem met.
template <class T>
class JsonResult {
  public:
    JsonResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    JsonResult(JsonError error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const JsonError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, JsonError> v_;
};

enum class FieldType : std::uint8_t { Text, Bool, I32, U32, I64, F32, F64, Record, RecordList };

struct RecordSchema;

struct FieldSpec {
    std::string_view key;
    FieldType type;
    bool optional;
    const RecordSchema* record;  // the element record of Record and RecordList fields
    // Storage for the field's value inside its owner: emplaces an optional, appends to a list.
    void* (*place)(void* owner);
};

struct RecordSchema {
    std::string_view name;
    std::span<const FieldSpec> fields;  // at most 64
};

template <class T>
const RecordSchema& schema_for();

// Reads `text` as one record of `schema` into `out`, a fresh default-constructed record.
std::optional<JsonError> read_into(std::string_view text, const RecordSchema& schema, void* out);

template <class T>
JsonResult<T> read(std::string_view text) {
    T value{};
    if (auto error = read_into(text, schema_for<T>(), &value)) return std::move(*error);
    return value;
}

namespace detail {

template <class T>
struct unwrap_optional {
    using type = T;
    static constexpr bool optional = false;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class M>
struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
    using owner = C;
    using field = F;
};

template <class V>
constexpr FieldType field_type_of() {
    if constexpr (std::is_same_v<V, std::string>)
        return FieldType::Text;
    else if constexpr (std::is_same_v<V, bool>)
        return FieldType::Bool;
    else if constexpr (std::is_same_v<V, std::int32_t>)
        return FieldType::I32;
    else if constexpr (std::is_same_v<V, std::uint32_t>)
        return FieldType::U32;
    else if constexpr (std::is_same_v<V, std::int64_t>)
        return FieldType::I64;
    else if constexpr (std::is_same_v<V, float>)
        return FieldType::F32;
    else if constexpr (std::is_same_v<V, double>)
        return FieldType::F64;
    else if constexpr (is_vector<V>::value)
        return FieldType::RecordList;
    else
        return FieldType::Record;
}

template <auto Member>
void* place(void* owner) {
    using Traits = member_traits<decltype(Member)>;
    auto& slot = static_cast<typename Traits::owner*>(owner)->*Member;
    using F = typename Traits::field;
    if constexpr (unwrap_optional<F>::optional) {
        slot.emplace();
        return &*slot;
    } else if constexpr (is_vector<F>::value) {
        return &slot.emplace_back();
    } else {
        return &slot;
    }
}

}  // namespace detail

// The field of member `Member` under `key`; its type, presence and nested record follow from
// the member's C++ type (std::optional<X> is optional, std::vector<R> is a list of records R).
template <auto Member>
FieldSpec make_field(std::string_view key) {
    using F = typename detail::member_traits<decltype(Member)>::field;
    using V = typename detail::unwrap_optional<F>::type;
    constexpr FieldType type = detail::field_type_of<V>();
    const RecordSchema* record = nullptr;
    if constexpr (type == FieldType::Record) record = &schema_for<V>();
    if constexpr (type == FieldType::RecordList) record = &schema_for<typename V::value_type>();
    return FieldSpec{key, type, detail::unwrap_optional<F>::optional, record,
                     &detail::place<Member>};
}

}  // namespace tw::strict_json
