/*
 * Wraps the process environment so that its readers and writers here share one mutex, and builds
 * the filtered copy that child processes receive. The guard works only while other code in the
 * program goes through these functions as well. enc_util keeps its key here, and that is the
 * variable ChildEnvironment leaves out.
 */
#include "util/env.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "util/enc_util.h"
#include "util/text_util.h"

extern char** environ;

namespace tw::env {
namespace {
std::mutex& env_mutex() {
    static std::mutex mu;
    return mu;
}

// Variables the program keeps to itself.
constexpr std::string_view kWithheldFromChildren[] = {enc_util::kKeyVariable};

// The '=' must follow the name directly, so a longer variable name that merely begins with a
// withheld one still passes.
bool withheld(std::string_view entry) {
    for (std::string_view name : kWithheldFromChildren)
        if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')
            return true;
    return false;
}
}  // namespace

std::optional<std::string> get(const std::string& name) {
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied under the lock, since a later setenv may invalidate the pointer from getenv.
    return std::string(v);
}

std::optional<std::string> get_text(const std::string& name) {
    auto v = get(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

void set(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex());
    ::setenv(name.c_str(), value.c_str(), 1);
}

bool set_if_absent(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex());
    // Test and set share one lock, so no other guarded writer can come between them.
    if (std::getenv(name.c_str())) return false;
    ::setenv(name.c_str(), value.c_str(), 1);
    return true;
}

void unset(const std::string& name) {
    std::lock_guard lock(env_mutex());
    ::unsetenv(name.c_str());
}

ChildEnvironment::ChildEnvironment() {
    {
        std::lock_guard lock(env_mutex());
        for (char** e = environ; e && *e; ++e)
            if (!withheld(*e)) entries_.emplace_back(*e);
    }
    // Pointers are taken only once entries_ is complete; growing the vector moves the strings and
    // would leave earlier pointers dangling.
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace tw::env
