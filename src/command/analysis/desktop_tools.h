// Small host tools for the pages: opening a source file at a line in VS Code, the user's names,
// a fresh copy of the demo project, and one HTTP GET for the usage report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json_util.h"
#include "util/result.h"

namespace tw::command::analysis {

// How long wt_run_vscode waits for the launcher before it answers; it waits on the event loop,
// so a launcher that leaves a child holding its output, or never ends, must not hold the loop
// longer. The launcher is reaped later.
inline constexpr std::chrono::milliseconds kVscodeWait{5000};

// Starts `code --goto <absolute path>:<line>` from an argument vector (no interpreter, so no
// character of the path can act), found through PATH.
Result<Json> wt_run_vscode(const std::string& path, std::optional<int64_t> line_from,
                           std::chrono::milliseconds wait = kVscodeWait);

// The effective user's login name, "Unknown" when it has none or it is not UTF-8.
Result<Json> wt_get_username();
// TWINSCOPE_INSIDE_USER_ID, or "" when unset or not UTF-8.
Result<Json> wt_get_inside_user_id();

// The demo project's resource folder, below the program's resource folder.
inline constexpr const char* kDemoProjectResource = "public/demo-assets/DemoProject";

// Replaces <cache>/demo-project with a fresh copy of the resource folder, its stored
// ".git-dir" renamed to ".git", and answers its path.
Result<Json> wt_get_demo_project_path(const std::optional<std::filesystem::path>& resource_dir,
                                      const std::optional<std::filesystem::path>& app_cache_dir);

// Copies a folder tree: folders (not links) recursively, everything else as files, replacing
// files of the same name.
Status copy_demo_project_dir(const std::filesystem::path& src, const std::filesystem::path& dst);

// One GET of an http or https URL within 5 s; success once a status line has arrived, whatever
// the status (the body is not read). Redirects are not followed.
Result<Json> wt_fetch(const std::string& url);

}  // namespace tw::command::analysis
