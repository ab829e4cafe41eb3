// The snapshot folder of a copied project (`<app cache>/local-git/<name>`): the name that
// registration gives it, and the check made before a refresh empties it, so that a wrong
// `directory_path` can never make the program delete a user's files.
#pragma once

#include <string>

#include "util/result.h"

namespace tw::snapshot_dir {

// The snapshot folder name of a target path: its last component, "-", the lowercase hex MD5 of
// the path's bytes. Fails when the path has no last component or it is over 200 bytes.
Result<std::string> snapshot_folder_name(const std::string& target_path);

// Succeeds only when `directory_path` is a real folder (not a link) named
// snapshot_folder_name(original_directory_path) inside a folder named "local-git", both as
// written (without "..") and as the file system resolves it, and, for a local project, neither
// is nor contains the project's own folder (both resolved). A folder not there yet passes on its
// names.
Status check_snapshot_folder(const std::string& directory_path,
                             const std::string& original_directory_path, bool is_local);

}  // namespace tw::snapshot_dir
