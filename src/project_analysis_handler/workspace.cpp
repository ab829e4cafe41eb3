#include "project_analysis_handler/workspace.h"

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/siphash.h"
#include "util/text_util.h"

namespace tw::project_analysis_handler {
namespace {

// The non-empty runs between "/" separators, without a "." that follows a separator.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        const bool after_separator = i > 0;
        if (!part.empty() && !(part == "." && after_separator)) out.push_back(part);
        i = j + 1;
    }
    return out;
}

// The file stem: the last component's name before its last ".", or the whole name when that
// part would be empty or there is no "."; nothing when the path has no final name.
std::optional<std::string> file_stem(std::string_view path) {
    std::optional<std::string_view> name;
    for (auto c : path_components(path)) name = c;
    if (!name || *name == "." || *name == "..") return std::nullopt;
    size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(*name);
    return std::string(name->substr(0, dot));
}

}  // namespace

uint64_t project_path_hash(std::string_view project_path) {
    SipHasher13 hasher;
    uint64_t tally = 0;
    for (auto component : path_components(project_path)) {
        hasher.write(component);
        tally = std::rotr(tally + component.size(), 2);
    }
    hasher.write_u64_le(tally);
    return hasher.finish();
}

Result<std::string> project_cache_folder_name(const std::filesystem::path& project_path) {
    const std::string& raw = project_path.native();
    auto stem = file_stem(raw);
    if (!stem) return Error("failed to get stem for " + quoted_path_text(raw));
    return fmt::format("{}-{}", utf8_lossy(*stem), project_path_hash(raw));
}

Result<std::filesystem::path> get_project_cache_dir(const std::filesystem::path& app_cache_dir,
                                                    const std::filesystem::path& project_path) {
    TW_ASSIGN_OR_RETURN(std::string folder, project_cache_folder_name(project_path));
    std::filesystem::path dir = app_cache_dir / "projects" / folder;
    dir += "/";
    return dir;
}

}  // namespace tw::project_analysis_handler
