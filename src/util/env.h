// The one guarded way to read and write process environment variables: no setenv may race a
// getenv on another thread.
#pragma once

#include <optional>
#include <string>

namespace tw::env {

std::optional<std::string> get(const std::string& name);
// The variable's value when it is set and valid UTF-8 text; a value that is not text counts as
// not set.
std::optional<std::string> get_text(const std::string& name);
// Sets the variable, replacing any value it had.
void set(const std::string& name, const std::string& value);
// Sets the variable only when it is not set yet; returns whether it was set.
bool set_if_absent(const std::string& name, const std::string& value);
void unset(const std::string& name);

}  // namespace tw::env
