// The per-user directories of the application, derived from its identifier the XDG way. The
// shell reports them as the application's folders; they depend on nothing but the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace tw {

inline constexpr const char* kAppIdentifier = "com.twinscope.app";
inline constexpr const char* kProductName = "Twinscope";

struct AppDirs {
    std::optional<std::filesystem::path> log_dir;         // <data>/logs
    std::optional<std::filesystem::path> config_dir;      // $XDG_CONFIG_HOME/<id>
    std::optional<std::filesystem::path> data_dir;        // $XDG_DATA_HOME/<id>
    std::optional<std::filesystem::path> local_data_dir;  // same as data on this platform
    std::optional<std::filesystem::path> cache_dir;       // $XDG_CACHE_HOME/<id>
    std::optional<std::filesystem::path> resource_dir;    // the folder of the executable
};

// Computes the directories anew from the environment; creates nothing.
AppDirs app_dirs();

// Makes `dir`, a folder of the program's own placed among the user's folders, with mode 0700
// and its missing parents: those are the user's and get the mode the umask gives, except the
// program's own per-user folders (`~/.cache/com.twinscope.app`, ...), which are private too. An
// existing folder is kept as it is. Answers 0 or the error number.
int make_private_folder(const std::filesystem::path& dir);
// Makes `dir` and its missing parents, each new one with mode 0700: for a folder inside the
// program's store, whose missing parents are the store's too.
int make_store_folder(const std::filesystem::path& dir);

// A folder judged once and then used by its path is the user's only while no one else can put
// another in its place: fails, naming `what`, `dir` and the entry, when a folder on the way to
// `dir` (links followed, so the resolved path's folders too) or a link met there belongs to
// neither this user nor root. Judged by owner alone, never by mode; missing folders pass. An
// entry on the way that cannot be looked at (a name too long, a folder the user cannot search)
// fails too, saying the way cannot be judged.
Status refuse_another_users_way(const std::filesystem::path& dir, std::string_view what);

// Another user's folder is never one of the program's: fails, naming `what` and the folder, when
// the folder `dir` leads to belongs to another user (the folder itself is judged, so a link of
// the user's that leads into another user's folder is refused, and one that leads to a folder of
// the user's is used), or when the way to it is not the user's (refuse_another_users_way). A
// missing folder passes: this user makes it.
Status refuse_another_users_folder(const std::filesystem::path& dir, std::string_view what);

// Makes the cache directory in use (private to the user) with its missing parents, as a new
// home folder lacks it; start-up needs it (the lock of the cache folder lies there). The other
// folders are made by their users when they need them. Fails naming the folder.
Status create_app_cache_dir(const std::filesystem::path& cache_dir);

}  // namespace tw
