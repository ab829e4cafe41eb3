// What the program keeps for itself is the user's alone whatever the umask it runs under: the
// database with its -wal, -shm and lock, the cache folder's .env and lock, the project and
// snapshot folders there, and the log folder. New ones are made so where they are made; these
// calls close what an earlier build left open to others.
#pragma once

#include "util/app_dirs.h"

namespace tw::lib {

// The database file and its companions (none for an in-memory database). Called again once the
// database exists: SQLite creates a new file with the umask's mode and gives its -wal and -shm
// the database file's mode.
void make_database_private();

// Everything named above, the database included.
void make_store_private(const AppDirs& dirs);

}  // namespace tw::lib
