// Environment files and the application cache directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/app_dirs.h"
#include "util/result.h"
#include "util/text_util.h"

namespace tw {

// First thing in the process: loads TWINSCOPE_DOTENV_PATH's file, else the nearest `.env` from
// the working directory upwards, never overriding variables already set. Never fails.
void load_env();
// Loads one `.env` file whose assignments replace variables already set. Never fails.
void load_env_override(const std::filesystem::path& path);
// What was said of each `.env` file passed over because another user (not root) owns it, in the
// order met: start-up logs them at WARN once its logger exists.
std::vector<std::string> env_files_skipped();
// TW_APP_CACHE_DIR's folder, created with its parents; nothing when the variable is not set, and
// "TW_APP_CACHE_DIR(={value}) is set but failed to create dir" when the folder cannot be made.
Result<std::optional<std::filesystem::path>> configured_app_cache_dir();
// TW_APP_CACHE_DIR when set and creatable (created on every call), else the cache directory of
// the application's folders (after a banner of stars around the error above), else nothing.
std::optional<std::filesystem::path> get_app_cache_dir(const AppDirs& dirs = app_dirs());
// The path as UTF-8 text, or "path {…} has os specific char" when it is not valid UTF-8.
Result<std::string> path_to_string(const std::filesystem::path& path);

// The assignments of a `.env` text in file order, and the first line that could not be read.
// Format: `NAME=value` lines with an optional `export ` prefix, blank lines and `#` comments;
// 'single quotes' are literal, "double quotes" know \n \t \r \" \\ and may span lines,
// unquoted values are trimmed and lose a trailing ` #comment`.
struct EnvFile {
    std::vector<std::pair<std::string, std::string>> vars;
    std::optional<Error> error;  // e.g. "line 3: expected '=' after the name"
};
EnvFile parse_env_text(std::string_view text);
// Reads and parses a `.env` file; fails only when the file cannot be read.
Result<EnvFile> read_env_file(const std::filesystem::path& path);

}  // namespace tw
