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

bool is_plain_remote_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace tw
