// JSON conventions: objects the native side sends have their keys in ascending byte order,
// which nlohmann::json (std::map-backed) gives by construction. Files whose key order is fixed
// use nlohmann::ordered_json instead.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace tw
