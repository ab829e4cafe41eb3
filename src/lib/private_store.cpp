#include "lib/private_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "database/database.h"
#include "util/env_util.h"
#include "util/posix_file.h"

namespace tw::lib {
namespace {

namespace fs = std::filesystem;

// An O_PATH descriptor names an entry without opening it: no permission is needed, a FIFO is
// never waited on, and closing it drops none of the locks SQLite holds on the database file.
UniqueFd open_entry(int folder, const char* name, int flags) {
    return UniqueFd(::openat(folder, name, O_PATH | O_CLOEXEC | flags));
}

enum class Kinds { Files, FilesAndFolders };

// Takes the group's and others' bits from the entry `fd` names when it is a regular file (or a
// folder, where `kinds` allows one) of the user's own; a link, anything else and what belongs to
// another user are left as they are. The mode is changed through /proc/self/fd (fchmod refuses
// an O_PATH descriptor), so the entry changed is the one looked at, never one swapped in after.
void make_private(int fd, Kinds kinds) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
    const bool folder = S_ISDIR(st.st_mode) && kinds == Kinds::FilesAndFolders;
    if (!S_ISREG(st.st_mode) && !folder) return;
    if ((st.st_mode & 077) == 0) return;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    (void)::chmod(self.c_str(), st.st_mode & 07700);
}

// The entry `name` of the folder `folder`, the entry itself when it is a link.
void make_entry_private(int folder, const char* name, Kinds kinds) {
    if (UniqueFd entry = open_entry(folder, name, O_NOFOLLOW); entry.valid())
        make_private(entry.get(), kinds);
}

// The folder `name` of `parent` and its own entries: a project's folder, a snapshot, a log file.
// `parent` is a folder of the store as the user's settings name it; below it no link is
// followed, so a link in place of the folder or of an entry never leads the pass into a folder
// of the user's.
void make_private_with_entries(const fs::path& parent, const char* name) {
    UniqueFd above(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!above.valid()) return;
    UniqueFd folder = open_entry(above.get(), name, O_DIRECTORY | O_NOFOLLOW);
    if (!folder.valid()) return;
    make_private(folder.get(), Kinds::FilesAndFolders);
    UniqueFd listed(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (!listing) return;
    listed.release();  // the listing owns it now
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        make_entry_private(folder.get(), entry->d_name, Kinds::FilesAndFolders);
    }
    ::closedir(listing);
}

// The database is the program's own whatever path names it, a link included: the file it leads
// to is made private, and the companions SQLite keeps beside that file (where the path's links
// lead, as SQLite resolves them) and the running copy's note there.
void make_database_private() {
    auto location = db::get_database_path();
    if (!location) return;
    auto parsed = db::parse_location(*location);
    if (!parsed || parsed->in_memory) return;
    UniqueFd file(::open(parsed->path.c_str(), O_PATH | O_CLOEXEC));
    if (!file.valid()) return;
    make_private(file.get(), Kinds::Files);  // a folder there is no database: left as it is
    std::error_code ec;
    const fs::path real = fs::canonical(parsed->path, ec);
    if (ec) return;
    for (const char* suffix : {"-wal", "-shm", "-journal", ".lock"})
        make_entry_private(AT_FDCWD, (real.native() + suffix).c_str(), Kinds::Files);
}

}  // namespace

void make_store_private(const AppDirs& dirs) {
    if (auto cache = get_app_cache_dir(dirs)) {
        if (UniqueFd folder(::open(cache->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            folder.valid())
            for (const char* file : {".env", "twinscope.lock"})
                make_entry_private(folder.get(), file, Kinds::Files);
        for (const char* folder : {"projects", "local-git"})
            make_private_with_entries(*cache, folder);
    }
    if (dirs.log_dir)
        make_private_with_entries(dirs.log_dir->parent_path(), dirs.log_dir->filename().c_str());
    make_database_private();
}

}  // namespace tw::lib
