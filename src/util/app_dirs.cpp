#include "util/app_dirs.h"

#include <unistd.h>

#include <string>

#include "util/env.h"

namespace tw {
namespace {

using std::filesystem::path;

// An XDG base directory: the variable when it holds an absolute path, else HOME/<fallback>.
std::optional<path> xdg_base(const char* variable, const char* home_relative) {
    if (auto v = env::get(variable); v && !v->empty() && v->front() == '/') return path(*v);
    auto home = env::get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return path(*home) / home_relative;
}

std::optional<path> under_identifier(std::optional<path> base) {
    if (!base) return std::nullopt;
    return *base / kAppIdentifier;
}

std::optional<path> executable_dir() {
    std::error_code ec;
    path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

AppDirs app_dirs() {
    AppDirs d;
    d.config_dir = under_identifier(xdg_base("XDG_CONFIG_HOME", ".config"));
    d.data_dir = under_identifier(xdg_base("XDG_DATA_HOME", ".local/share"));
    d.local_data_dir = d.data_dir;
    d.cache_dir = under_identifier(xdg_base("XDG_CACHE_HOME", ".cache"));
    if (d.data_dir) d.log_dir = *d.data_dir / "logs";
    d.resource_dir = executable_dir();
    return d;
}

}  // namespace tw
