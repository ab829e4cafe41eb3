// Where the database file lives, opening the pool on it, and deleting it for a reset.
// The schema comes from run_migrations (database/migrations.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "database/db_pool.h"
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
    bool in_memory = false;
    ConnectOptions connect;  // how to open a connection to it
};
Result<DatabaseLocation> parse_location(const std::string& location);

// The lock file that the one running copy holds beside the database file, "<file>.lock"; none
// for an in-memory database or a location that cannot be read (opening it says why).
std::optional<std::string> database_lock_path();

// What a failed open or migration says about the database. Only Unusable lies in the file itself
// (not a database, corrupt, or a schema this build cannot migrate), the one case a reset repairs;
// every other kind lies around the file (a lock, a read-only file or full disk, a file that
// cannot be opened, an I/O error, no cache folder) and leaves it as it is.
enum class DbFault { Unusable, Busy, Unwritable, Unopenable, DiskIo, NoCacheDir, Other };
DbFault db_fault(const Error& error);

// Opens the pool on the database location, creating the file in WAL mode when it is missing,
// and proves it by acquiring one connection within the acquire time-out.
Result<DbPool> create_sqlite_pool(const PoolOptions& options = {});

// Closes `pool` when given and still open, waits `settle`, then deletes the database file and
// its "-wal" and "-shm" companions (a stale WAL replayed into a new file corrupts it). A missing
// database file is an error; missing companions are not. In-memory databases are left alone.
Status drop_database(const DbPool* pool,
                     std::chrono::milliseconds settle = std::chrono::milliseconds(3000));

}  // namespace tw::db
