#include "util/snapshot_dir.h"

#include <gcrypt.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "util/env_util.h"
#include "util/gcrypt_util.h"
#include "util/path_util.h"
#include "util/text_util.h"

namespace tw::snapshot_dir {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFolderNameBytes = 200;

// The final element of the path; "/" and "\" both separate, "." elements are passed over, and
// ".", ".." or nothing at all means there is none.
std::optional<std::string> last_component(const std::string& path) {
    std::string last;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find_first_of("/\\", pos);
        if (next == std::string::npos) next = path.size();
        std::string element = path.substr(pos, next - pos);
        if (!element.empty() && element != ".") last = std::move(element);
        pos = next + 1;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return last;
}

Error refusal(const std::string& directory_path, const std::string& why) {
    return Error(fmt::format("refusing to empty {}: {}", quoted_path_text(directory_path), why));
}

// The path as the file system resolves it, the part not there yet taken lexically, absolute and
// without a trailing separator; nothing when it cannot be resolved (a loop of links, say).
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path out = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    if (out.filename().empty() && out.has_relative_path()) out = out.parent_path();
    return out;
}

}  // namespace

Result<std::string> snapshot_folder_name(const std::string& target_path) {
    auto name = last_component(target_path);
    if (!name) return Error("failed to get file_name. [" + target_path + "]");
    if (name->size() > kMaxFolderNameBytes) {
        return Error("original_directory_name is too long. [" + *name + "]");
    }
    return *name + "-" + gcrypt_util::to_hex(gcrypt_util::digest(GCRY_MD_MD5, target_path));
}

Status check_snapshot_folder(const fs::path& app_cache_dir, const std::string& directory_path,
                             const std::string& original_directory_path, bool is_local) {
    // The folder is emptied as the file system resolves its path, so that is what is compared:
    // "local-git/link/../<name>" reads well but may lead anywhere, while a cache folder named
    // with ".." or through a link leads where registration put the folder.
    auto name = snapshot_folder_name(original_directory_path);
    if (!name) return refusal(directory_path, name.error().message());
    struct stat st;
    if (::lstat(directory_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return refusal(directory_path, "it is not a folder");
    const auto folder = resolved(directory_path);
    const auto local_git = resolved(app_cache_dir / "local-git");
    if (!folder || !local_git) return refusal(directory_path, "it cannot be resolved");
    const fs::path wanted = *local_git / *name;
    if (*folder != wanted)
        return refusal(directory_path, fmt::format("it is not the snapshot folder of {}",
                                                   quoted_path_text(original_directory_path)));
    if (!is_local) return {};
    const auto original = resolved(original_directory_path);
    if (!original) return refusal(directory_path, "the project's folder cannot be resolved");
    if (is_within(*original, *folder))
        return refusal(directory_path, fmt::format("it holds the project's own folder {}",
                                                   quoted_path_text(original_directory_path)));
    return {};
}

Status check_snapshot_folder(const std::string& directory_path,
                             const std::string& original_directory_path, bool is_local) {
    auto cache_dir = get_app_cache_dir();
    if (!cache_dir) return refusal(directory_path, "there is no application cache directory");
    return check_snapshot_folder(*cache_dir, directory_path, original_directory_path, is_local);
}

}  // namespace tw::snapshot_dir
