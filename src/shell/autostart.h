// Start at login through an XDG autostart entry that launches the program with --autostart.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace tw::shell::autostart {

inline constexpr const char* kLaunchArgument = "--autostart";

// $XDG_CONFIG_HOME/autostart/<app id>.desktop (HOME/.config when the variable is unset).
Result<std::filesystem::path> entry_path();
// Writes the entry for `executable` (the running program when empty).
Status enable(const std::filesystem::path& executable = {});
// Removes the entry; no entry is not an error.
Status disable();
Result<bool> is_enabled();
// The Exec= value for the executable, quoted as desktop entries require.
std::string exec_line(const std::filesystem::path& executable);

}  // namespace tw::shell::autostart
