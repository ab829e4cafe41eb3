// What the program keeps for itself is the user's alone whatever the umask it runs under: the
// database with its -wal, -shm and lock, the cache folder's .env and lock, the project and
// snapshot folders there, and the log folder. New ones are made so where they are made; these
// calls close what an earlier build left open to others.
#pragma once

#include "util/app_dirs.h"

namespace tw::lib {

// Everything named above, the database file and its companions included (none for an
// in-memory database). A link where a folder or an entry of the store is expected is never
// followed, so a folder of the user's that one leads to keeps its modes; only the database
// path is followed, to the file the program opens as its database.
void make_store_private(const AppDirs& dirs);

}  // namespace tw::lib
