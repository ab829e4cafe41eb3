// The command `update_marked`: switches the tray icon to the marked one. Nothing switches it
// back while the process runs.
#pragma once

#include "shell/app.h"
#include "util/json_util.h"
#include "util/result.h"

namespace tw::command::system_tray {

inline constexpr const char* kTarget = "twinscope::command::system_tray";

// Always answers null; an application without a tray is left as it is.
Result<Json> update_marked(shell::App& app);

}  // namespace tw::command::system_tray
