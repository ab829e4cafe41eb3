/*
 * Turns start at login on and off by writing or deleting one desktop entry file, whose presence
 * alone is what is_enabled() reports. Enabling, disabling and querying each get the path from
 * entry_path() anew, so they agree on the file only while the environment stays the same.
 */
#include "shell/autostart.h"

#include <fstream>

#include <fmt/format.h>

#include "util/app_dirs.h"
#include "util/env.h"
#include "util/os_error.h"

namespace tw::shell::autostart {
namespace {

namespace fs = std::filesystem;

// Quoted argument (", `, $ and \ escaped), then the string-level escaping of \ and the field
// code escaping of %.
std::string quote_exec_argument(const std::string& arg) {
    // Two passes, since the second must also double the backslashes the first one adds: a$b
    // becomes "a\$b" and then "a\\$b", while 50% ends as "50%%".
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

Result<fs::path> entry_path() {
    fs::path base;
    // A relative or empty XDG_CONFIG_HOME counts as unset and falls through to HOME.
    if (auto v = env::get("XDG_CONFIG_HOME"); v && !v->empty() && v->front() == '/')
        base = *v;
    else if (auto home = env::get("HOME"); home && !home->empty())
        base = fs::path(*home) / ".config";
    else
        return Error("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
    return base / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

std::string exec_line(const fs::path& executable) {
    return quote_exec_argument(executable.string()) + " " + kLaunchArgument;
}

Status enable(const fs::path& executable) {
    fs::path exe = executable;
    std::error_code ec;
    // With a path passed in, ec stays clear, so the check below can fail only when reading the
    // link did.
    if (exe.empty()) exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("failed to find the running program: " + os_error_text(ec));
    TW_ASSIGN_OR_RETURN(fs::path path, entry_path());
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return Error(
            fmt::format("failed to create {}: {}", path.parent_path().string(), os_error_text(ec)));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=" << kProductName << "\nExec=" << exec_line(exe)
        << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the stream state tested next. A failed open shows there too.
    out.close();
    if (!out) return Error("failed to write " + path.string());
    return {};
}

Status disable() {
    TW_ASSIGN_OR_RETURN(fs::path path, entry_path());
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return Error(fmt::format("failed to remove {}: {}", path.string(), os_error_text(ec)));
    return {};
}

Result<bool> is_enabled() {
    TW_ASSIGN_OR_RETURN(fs::path path, entry_path());
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace tw::shell::autostart
