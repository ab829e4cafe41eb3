// The snapshot folder of a copied project (`<app cache>/local-git/<name>`): the name that
// registration gives it, and the check made before a refresh empties it, so that a wrong
// `directory_path` can never make the program delete a user's files.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace tw::snapshot_dir {

// The snapshot folder name of a target path: its last component, "-", the lowercase hex MD5 of
// the path's bytes. Fails when the path has no last component or it is over 200 bytes.
Result<std::string> snapshot_folder_name(const std::string& target_path);

// Succeeds only when `directory_path` is a real folder (not a link), or not there yet, that the
// file system resolves to `<app_cache_dir>/local-git` (resolved the same way) joined with
// snapshot_folder_name(original_directory_path), and, for a local project, that neither is nor
// holds the project's own folder (resolved too). The cache folder counts as configured: a ".."
// or a link in it, or a linked `local-git`, is the file system's to resolve.
Status check_snapshot_folder(const std::filesystem::path& app_cache_dir,
                             const std::string& directory_path,
                             const std::string& original_directory_path, bool is_local);

// The same in the application cache directory of the moment (get_app_cache_dir); refused when
// there is none.
Status check_snapshot_folder(const std::string& directory_path,
                             const std::string& original_directory_path, bool is_local);

}  // namespace tw::snapshot_dir
