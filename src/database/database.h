// Where the database file lives, opening the pool on it, and deleting it for a reset.
// The schema comes from run_migrations (database/migrations.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/db_pool.h"
#include "util/posix_file.h"
#include "util/result.h"

namespace tw::db {

// The error of get_database_path when there is no application cache directory.
inline constexpr const char* kNoCacheDir = "Cache directory not found";

// DATABASE_URL when set, else "twinscope.sqlite3" in the application cache directory (which is
// created here, also when DATABASE_URL is set).
Result<std::string> get_database_path();

// A location parsed as a connection location: "sqlite://" or "sqlite:" dropped, the file path up
// to "?", then options (mode=ro|rw|rwc|memory, cache=shared|private).
struct DatabaseLocation {
    std::string path;
    std::string shown;  // the path as texts name it (shown_path)
    bool in_memory = false;
    ConnectOptions connect;  // how to open a connection to it
};
Result<DatabaseLocation> parse_location(const std::string& location);

// A database location as texts and records may show it: the password of a URL
// ("user:password@host"), of a "password=" option or of a connection string's "password="
// keyword replaced by "***".
std::string shown_location(std::string_view location);
// A path made from a location (its file path, the real path, a file beside it), as texts may
// show it: the passwords of `location` that it repeats ("sqlite://me:pw@/db" names the path
// "me:pw@/db") shown as shown_location shows them.
std::string shown_path(std::string_view path, std::string_view location);
// A path resolved from the location (`real`, its real path, or a file in the same folder, such as
// its `.lock` note), as texts may show it. Resolving can part a password from its text (`//`
// merged, `/./` or `/../` dropped, a link replaced) so that shown_path no longer finds it: when
// the location holds a password the path is named through the location's own text instead (its
// folder as the location spells it, made absolute), the password shown as `***`.
std::string shown_resolved_path(const std::filesystem::path& path,
                                const std::filesystem::path& real, std::string_view location);

// The error code of a database location that names something other than a regular file (a FIFO,
// a device, a folder).
inline constexpr int kNotRegularFile = 0x10001;

// The database file, open for the lock of the one running copy (lock_database_file).
struct DatabaseFile {
    UniqueFd fd;
    std::string location;             // as configured; texts name the paths through shown_path
    std::string path;                 // as the location names it, how connections open it
    std::filesystem::path real_path;  // every link resolved
    FileId id;                        // the file `fd` is open on
    bool created = false;             // made by this open
    bool holds_database = false;      // it starts with SQLite's header

    // What the pool keeps to while this file's lock is held.
    HeldFile held() const;
    // A path resolved from this file's location as texts show it (shown_resolved_path).
    std::string shown(const std::filesystem::path& resolved) const {
        return shown_resolved_path(resolved, real_path, location);
    }
};
// Opens the file that the location leads to, links followed, creating a new database first when
// there is none (as create_sqlite_pool does). Nothing for an in-memory database. Anything but a
// regular file is refused (kNotRegularFile) and left as it is, never waited on; a file that
// cannot be written fails with SQLITE_READONLY, one that cannot be opened with SQLITE_CANTOPEN.
// The `-wal`, `-shm`, `-journal` or `-walowner` of a database beside it is refused, and nothing
// is made for it: a file named so beside a file that holds a database, whatever it holds itself.
Result<std::optional<DatabaseFile>> open_database_file();
// Deletes the file when open_database_file made it and it is still the one at its path: a start
// refused after the open leaves nothing behind.
void discard_new_database(const DatabaseFile& file);
// Takes, without waiting, the lock that the one running copy holds on its database file: on the
// file itself, so that every path leading to it (a symbolic or a hard link) meets the same lock.
// False when another process holds it. Held while `fd` stays open.
Result<bool> lock_database_file(int fd);

// What a failed open or migration says about the database. Only Unusable lies in the file itself
// (not a database, corrupt, or a schema this build cannot migrate), the one case a reset repairs;
// every other kind lies around the file (a lock, a read-only file or full disk, a file that
// cannot be opened, not a regular file, an I/O error, no cache folder) and leaves it as it is.
enum class DbFault {
    Unusable,
    Busy,
    Unwritable,
    Unopenable,
    NotRegular,
    DiskIo,
    NoCacheDir,
    Other
};
DbFault db_fault(const Error& error);

// Opens the pool on the database location, creating the file in WAL mode when it is missing
// (never for a pool kept to a held file), and proves it by acquiring one connection within the
// acquire time-out.
Result<DbPool> create_sqlite_pool(const PoolOptions& options = {});

// Closes `pool` when given and still open, waits `settle`, then deletes the database file and
// its "-wal" and "-shm" companions (a stale WAL replayed into a new file corrupts it). A missing
// database file is an error; missing companions are not. In-memory databases are left alone.
Status drop_database(const DbPool* pool,
                     std::chrono::milliseconds settle = std::chrono::milliseconds(3000));

}  // namespace tw::db
