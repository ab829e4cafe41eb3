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

Status check_remote_entry_name(std::string_view name) {
    TW_TRY(refuse_nul(name));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return Error("the server listed the entry " + quoted_path_text(name) +
                     ", which is not a plain file name");
    return {};
}

}  // namespace tw
