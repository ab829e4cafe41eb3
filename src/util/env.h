// The one guarded way to read and write process environment variables: no setenv may race a
// getenv on another thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The environment a child process starts with: the program's own, copied under the guard, less
// the variables that hold the program's secrets (the key of the stored SSH secrets), which no
// child (the editor, its extensions and terminals among them) may see.
class ChildEnvironment {
  public:
    ChildEnvironment();
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    // "NAME=value" entries ending with a null pointer, valid while this object lives.
    char** envp() { return pointers_.data(); }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace tw::env
