#include "lib/private_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "database/database.h"
#include "util/env_util.h"

namespace tw::lib {
namespace {

namespace fs = std::filesystem;

// Takes the group's and others' bits from a file or folder of the user's own, never through a
// link. Anything missing or not the user's is left as it is. By path, never through a descriptor:
// closing any descriptor of the database file would drop the locks SQLite holds on it.
void make_private(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    if (st.st_mode & 077)
        (void)::fchmodat(AT_FDCWD, path.c_str(), st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
}

// The folder and its own entries: a project's folder, a snapshot, a log file.
void make_private_with_entries(const fs::path& dir) {
    make_private(dir);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        make_private(it->path());
}

// A new database is made private where it is made (SQLite gives -wal and -shm its mode); this
// closes what an earlier build left open.
void make_database_private() {
    auto location = db::get_database_path();
    if (!location) return;
    auto parsed = db::parse_location(*location);
    if (!parsed || parsed->in_memory) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) make_private(parsed->path + suffix);
    // The note of the running copy lies beside the file that the path leads to.
    std::error_code ec;
    fs::path real = fs::canonical(parsed->path, ec);
    if (!ec) make_private(real.native() + ".lock");
}

}  // namespace

void make_store_private(const AppDirs& dirs) {
    if (auto cache = get_app_cache_dir(dirs)) {
        for (const char* file : {".env", "twinscope.lock"}) make_private(*cache / file);
        for (const char* folder : {"projects", "local-git"})
            make_private_with_entries(*cache / folder);
    }
    if (dirs.log_dir) make_private_with_entries(*dirs.log_dir);
    make_database_private();
}

}  // namespace tw::lib
