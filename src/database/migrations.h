// The schema: 13 numbered migrations built into the program, applied in order and recorded in
// `migration_history` with the SHA-384 checksum of each script. A recorded migration whose
// script changed, a recorded version this build does not know, or a row left unsuccessful makes
// the run fail; nothing is ever undone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "database/db_pool.h"
#include "util/result.h"

namespace tw::db {

struct EmbeddedMigration {
    int64_t version;
    std::string description;
    std::string script;
    std::vector<uint8_t> checksum;  // SHA-384 of the script's bytes
};

// The migrations of this build, in ascending version.
std::span<const EmbeddedMigration> embedded_migrations();

// The code of a migration failure that lies in the file's schema: a recorded migration this
// build does not know or recorded differently, a row left unsuccessful, or a statement the schema
// refuses. It lies above SQLite's own result codes.
inline constexpr int kUnmigratableSchema = 0x10000;

// The highest version of this build.
inline constexpr int64_t kSchemaVersion = 13;

std::vector<uint8_t> sha384(std::string_view bytes);

// Brings the database to the current schema on one connection of the pool.
Status run_migrations(const DbPool& pool);
// The same over a given list; for tests that stop at an older version.
Status run_migrations(const DbPool& pool, std::span<const EmbeddedMigration> migrations);

}  // namespace tw::db
