#include "util/snapshot_dir.h"

#include <gcrypt.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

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

// Whether the path has a ".." component: where it leads depends on the links before it.
bool climbs(const fs::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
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

Status check_snapshot_folder(const std::string& directory_path,
                             const std::string& original_directory_path, bool is_local) {
    // The folder is emptied as the file system resolves the path, so the name is checked both as
    // written and as resolved: "local-git/link/../<name>" reads well but may lead anywhere.
    if (climbs(directory_path)) return refusal(directory_path, "it holds \"..\"");
    const fs::path folder = lexical_path_form(directory_path);
    auto expected = snapshot_folder_name(original_directory_path);
    auto is_snapshot_name = [&](const fs::path& p) {
        return expected && p.filename() == *expected && p.parent_path().filename() == "local-git";
    };
    if (!is_snapshot_name(folder))
        return refusal(directory_path, fmt::format("it is not the snapshot folder of {}",
                                                   quoted_path_text(original_directory_path)));
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return refusal(directory_path, "it is not a folder");
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec) return refusal(directory_path, "it cannot be resolved");
    if (!is_snapshot_name(resolved))
        return refusal(directory_path,
                       fmt::format("it leads to {}", quoted_path_text(resolved.native())));
    if (!is_local) return {};
    const fs::path original = fs::weakly_canonical(original_directory_path, ec);
    if (ec) return refusal(directory_path, "the project's folder cannot be resolved");
    if (is_within(original, resolved))
        return refusal(directory_path, fmt::format("it holds the project's own folder {}",
                                                   quoted_path_text(original_directory_path)));
    return {};
}

}  // namespace tw::snapshot_dir
