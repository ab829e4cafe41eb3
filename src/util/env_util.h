// Environment files and the application cache directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace tw {

// First thing in the process: loads TWINSCOPE_DOTENV_PATH's file, else the nearest `.env` from
// the working directory upwards, never overriding variables already set. Never fails.
void load_env();
// Loads one `.env` file whose assignments replace variables already set. Never fails.
void load_env_override(const std::filesystem::path& path);
// TW_APP_CACHE_DIR when set and creatable (created on every call), else the per-user cache
// directory of the application, else nothing.
std::optional<std::filesystem::path> get_app_cache_dir();
// The path as UTF-8 text, or "path {…} has os specific char" when it is not valid UTF-8.
Result<std::string> path_to_string(const std::filesystem::path& path);

}  // namespace tw
