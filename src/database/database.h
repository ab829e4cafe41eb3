// Where the database file lives, opening the pool on it, and deleting it for a reset.
// The schema comes from run_migrations (database/migrations.h).
#pragma once

#include <chrono>
#include <string>

#include "database/db_pool.h"
#include "util/result.h"

namespace tw::db {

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

// Opens the pool on the database location, creating the file in WAL mode when it is missing,
// and proves it by acquiring one connection within the acquire time-out.
Result<DbPool> create_sqlite_pool(const PoolOptions& options = {});

// Closes `pool` when given and still open, waits `settle`, then deletes the database file and
// its "-wal" and "-shm" companions (a stale WAL replayed into a new file corrupts it). A missing
// database file is an error; missing companions are not. In-memory databases are left alone.
Status drop_database(const DbPool* pool,
                     std::chrono::milliseconds settle = std::chrono::milliseconds(3000));

}  // namespace tw::db
