// The commands the shell layer answers itself, before a call reaches the command handler: start
// at login switched on and off and asked about, and the updater's check, which runs only when a
// page asks. Pages call them over the bridge like any other command.
#pragma once

#include "shell/command_invocation.h"

namespace tw::shell {

class App;

inline constexpr const char* kEnableAutostart = "shell_enable_autostart";         // -> null
inline constexpr const char* kDisableAutostart = "shell_disable_autostart";       // -> null
inline constexpr const char* kIsAutostartEnabled = "shell_is_autostart_enabled";  // -> bool
// -> null, or {"notes": text, "version": text} for an update on offer
inline constexpr const char* kCheckUpdate = "shell_check_update";

// Answers `call` when it names one of these commands (its arguments are not looked at) and
// returns true; false leaves the call untouched for the command handler.
bool answer_shell_command(App& app, CommandInvocation& call);

}  // namespace tw::shell
