// JSON conventions: objects the native side sends have their keys in ascending byte order,
// which nlohmann::json (std::map-backed) gives by construction. Files whose key order is fixed
// use nlohmann::ordered_json instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/result.h"

namespace tw {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// An optional value as JSON: the value, or null when absent.
template <class T>
Json optional_to_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Compact text of a JSON value, invalid UTF-8 replaced rather than thrown on.
inline std::string dump_json(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_json(const OrderedJson& j) {
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

inline constexpr const char* kNotJson = "not valid JSON";

// Parses one JSON text from outside, refusing one nested deeper than `max_depth` arrays and
// objects: the parser itself does not recurse, but copying, printing or comparing a tree does,
// and a line of a few hundred kilobytes can nest deep enough to overflow the stack.
inline Result<Json> parse_json_within_depth(std::string_view text, int max_depth) {
    bool too_deep = false;
    auto watch = [&](int depth, Json::parse_event_t event, Json&) {
        bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= max_depth) too_deep = true;
        return !too_deep;  // nothing more is kept once the bound is passed
    };
    Json parsed = Json::parse(text, watch, false);
    if (too_deep) return Error(fmt::format("nested deeper than {} levels", max_depth));
    if (parsed.is_discarded()) return Error(kNotJson);
    return parsed;
}

}  // namespace tw
