#include "util/app_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "util/env.h"
#include "util/os_error.h"
#include "util/text_util.h"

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

bool is_folder(const path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder a path names, spelled without "." and ".." steps and without a trailing "/", so
// that every spelling of one folder compares equal.
path folder_named(const path& p) {
    path n = p.lexically_normal();
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n;
}

// One of the program's own per-user folders (`<XDG base>/com.twinscope.app`), or the runtime
// folder, which is the user's alone when the program has to make it.
bool is_own_folder(const path& folder) {
    AppDirs own = app_dirs();
    std::optional<path> runtime;
    if (auto v = env::get("XDG_RUNTIME_DIR"); v && !v->empty()) runtime = path(*v);
    for (const auto& dir : {own.cache_dir, own.data_dir, own.config_dir, runtime})
        if (dir && folder_named(*dir) == folder) return true;
    return false;
}

// From the top down. A new folder is private (0700) when it is `dir`, one of the program's own
// per-user folders, or every new folder is; otherwise it gets the mode the umask gives.
int make_folders(const path& dir, bool all_private) {
    const path named = folder_named(dir);
    path at;
    for (const path& part : dir) {
        at /= part;
        if (is_folder(at)) continue;
        const path folder = folder_named(at);
        const bool own = all_private || folder == named || is_own_folder(folder);
        if (::mkdir(at.c_str(), own ? 0700 : 0777) != 0 && errno != EEXIST) return errno;
    }
    return is_folder(dir) ? 0 : ENOTDIR;
}

bool trusted_owner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// What leads to a folder and belongs to neither this user nor root: a folder a name on the way
// is looked up in, or a link met on the way. Or an entry on the way that could not be looked at
// (`err`): what lies there is unknown, so the way is not the user's for sure.
struct ForeignStep {
    path entry;
    uid_t owner = 0;
    bool link = false;
    int err = 0;
};

// A missing name is made by this user (and the names below it); a file where a folder should be
// ends the walk too (nobody reaches anything through it; making the folder fails and says so).
// Any other failure leaves the way unjudged, as a name past PATH_MAX or a folder above the user
// cannot search, which the system still passes through from the working folder or by a shorter
// spelling.
std::optional<ForeignStep> unjudged(const path& entry, int err) {
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return ForeignStep{entry, 0, false, err};
}

// Follows `dir` name by name, links resolved as the system resolves them, up to the folder itself
// or the first name that is missing (this user makes the rest), unless a ".." climbs back out of
// what the user makes into folders that exist. Whoever owns a folder on the way
// can rename the user's entry in it away and put his own there once it was judged, as the owner
// of a link can point it elsewhere; a root-owned sticky folder (/tmp) lets no one rename another
// user's entry, and root may change anything anyway. Modes say nothing here: a disk without Unix
// modes shows the user's own folders 0777.
std::optional<ForeignStep> foreign_step_to(const path& dir) {
    std::error_code ec;
    const path absolute = dir.is_absolute() ? dir : std::filesystem::absolute(dir, ec);
    if (ec) return ForeignStep{dir, 0, false, ec.value() ? ec.value() : EINVAL};
    std::deque<path> left;
    for (const path& part : absolute.relative_path()) left.push_back(part);
    path at = "/";
    int links = 0;
    // Names below a missing one, which this user makes as folders: a ".." among them leads back
    // up, and once out of them (the missing name's own ".." is `at`) the walk goes on judging.
    int to_make = 0;
    while (!left.empty()) {
        const path part = left.front();
        left.pop_front();
        if (part.empty() || part == ".") continue;
        if (to_make > 0) {
            to_make += part == ".." ? -1 : 1;
            continue;
        }
        // ".." too is looked up in `at`: whoever owns it can put a link in its place, whose
        // ".." is then a folder of his choosing.
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return unjudged(at, errno);
        if (!trusted_owner(st.st_uid)) return ForeignStep{at, st.st_uid, false};
        if (part == "..") {  // `at` holds no link: its parent is the real one
            at = at.parent_path();
            continue;
        }
        const path next = at / part;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return unjudged(next, errno);
            to_make = 1;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        if (!trusted_owner(st.st_uid)) return ForeignStep{next, st.st_uid, true};
        const path target = std::filesystem::read_symlink(next, ec);
        if (ec) return unjudged(next, ec.value());
        if (++links > 40) return std::nullopt;  // the folder's own check fails there (ELOOP)
        if (target.is_absolute()) at = "/";
        const path steps = target.relative_path();
        left.insert(left.begin(), steps.begin(), steps.end());
    }
    return std::nullopt;
}

}  // namespace

int make_private_folder(const path& dir) {
    return make_folders(dir, false);
}

int make_store_folder(const path& dir) {
    return make_folders(dir, true);
}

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

Status refuse_another_users_folder(const path& dir, std::string_view what) {
    TW_TRY(refuse_another_users_way(dir, what));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return {};
    std::string named = quoted_path_text(dir.native());
    std::error_code ec;
    if (path real = std::filesystem::canonical(dir, ec); !ec && real != dir)
        named += " (which leads to " + quoted_path_text(real.native()) + ")";
    return Error(
        fmt::format("the {} {} belongs to user id {}, not to this user ({}); it is not used", what,
                    named, st.st_uid, ::geteuid()));
}

Status refuse_another_users_way(const path& dir, std::string_view what) {
    auto foreign = foreign_step_to(dir);
    if (!foreign) return {};
    if (foreign->err)  // a name too long is not repeated: the reason says enough
        return Error(fmt::format(
            "the {} {} is not used: the way to it cannot be judged: {}{}", what,
            quoted_path_text(dir.native()), os_error_text(foreign->err),
            foreign->err == ENAMETOOLONG
                ? std::string()
                : " (at " + quoted_path_text(foreign->entry.native()) + ")"));
    return Error(fmt::format(
        "the {} {} {} {}, which belongs to user id {}, not to this user ({}); it is not used", what,
        quoted_path_text(dir.native()),
        foreign->link ? "is reached through the link" : "lies in the folder",
        quoted_path_text(foreign->entry.native()), foreign->owner, ::geteuid()));
}

Status create_app_cache_dir(const path& cache_dir) {
    if (int err = make_private_folder(cache_dir))
        return Error("failed to create the application folder " +
                     quoted_path_text(cache_dir.native()) + ": " + os_error_text(err));
    return {};
}

}  // namespace tw
