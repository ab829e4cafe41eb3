// The per-project cache folder: <app cache>/projects/<stem>-<hash>/, named the same on every run so
// that later runs, and the deletion of the project, find it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tw::project_analysis_handler {

// The stable hash of a project's folder path: SipHash-1-3 with zero keys over its components and
// their length tally, so that "//", a trailing "/" and "." components do not change it.
uint64_t project_path_hash(std::string_view project_path);

// The name of a project's cache folder, "<stem>-<hash>". Fails with
// "failed to get stem for {quoted path}" when the path has no file stem (".", "..", "/", "").
Result<std::string> project_cache_folder_name(const std::filesystem::path& project_path);

// <app cache>/projects/<project_cache_folder_name>/, with its error. Computes the folder only;
// nothing on disk is read, created or removed.
Result<std::filesystem::path> get_project_cache_dir(const std::filesystem::path& app_cache_dir,
                                                    const std::filesystem::path& project_path);

}  // namespace tw::project_analysis_handler
