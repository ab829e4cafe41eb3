/*
 * Works on path text alone and never asks the file system, so links stay unresolved and paths need
 * not exist.
 */
#include "util/path_util.h"

#include "util/text_util.h"

namespace tw {

Status refuse_nul(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return {};
    return Error("path " + quoted_path_text(text) + " holds a NUL byte");
}

Result<std::filesystem::path> path_from_text(std::string_view text) {
    TW_TRY(refuse_nul(text));
    return std::filesystem::path(text);
}

std::string lexical_path_form(std::string_view path) {
    if (path.empty()) return "";
    std::string out = path.starts_with('/') ? "/" : "";
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        // "a//./b/" yields the parts "a", "", "." and "b"; the middle two are dropped, giving
        // "a/b".
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out.push_back('/');
            out.append(part);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out.empty() ? "." : out;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the trailing "" of "a/b/"
        // "/a/bc" is not within "/a/b": "bc" differs from "b" although the text starts alike.
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The explicit length 2 keeps the NUL in the searched set; taken from the literal alone, the view
// would end there and hold just "/".
bool is_plain_remote_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace tw
