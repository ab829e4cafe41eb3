/*
 * Brings a database to the schema this build expects by running numbered SQL scripts that are
 * compiled in. The scripts are turned once into a list with checksums; run_migrations() then
 * borrows one connection and migrate() compares that list with the rows of `migration_history`
 * before it runs what is absent. Each script and its history row are committed in one transaction,
 * so a failed run keeps the finished versions and the next run resumes after them. Failures that
 * lie in the file's schema get the code kUnmigratableSchema, while others, such as a busy
 * database, keep their own.
 */
#include "database/migrations.h"

#include "util/gcrypt_util.h"

#include <gcrypt.h>

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace tw::db {

namespace {

// Scripts are kept byte for byte: their checksums are recorded in every database they built.
// Multi-line scripts end their lines with CR LF; the three ALTERs of versions 4 to 6 are one line.
std::string crlf(std::string_view lf_text) {
    // "a\nb" becomes "a\r\nb". The input must hold bare LF: a CR already before an LF would be
    // doubled and change the checksum.
    std::string out;
    for (char c : lf_text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// `projects` is the root: each other table here has a foreign key to it with ON DELETE CASCADE, so
// deleting a project row also removes its rows elsewhere. Later scripts rely on this when they
// empty `projects`.
constexpr std::string_view kV1 = R"(CREATE TABLE projects (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    name TEXT NOT NULL,
    directory_path TEXT NOT NULL,
    encoding TEXT NOT NULL
);

CREATE TABLE project_ignore_rules (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    project_id INTEGER NOT NULL,
    path TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects (id) ON DELETE CASCADE
);

CREATE TABLE project_analysis_histories (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    start_at TEXT,
    analyzed_at TEXT,
    project_id INTEGER NOT NULL,
    json_filepath TEXT,
    status TEXT NOT NULL,
    tw_score INTEGER,
    detected_count INTEGER,
    log_filepath TEXT NOT NULL,
    error_code TEXT,
    error_message TEXT,
    version TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects (id) ON DELETE CASCADE
);

CREATE TABLE duplicate_codes (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    analyzed_at TEXT NOT NULL,
    project_id INTEGER NOT NULL,
    project_analysis_history_id INTEGER NOT NULL,
    tw_id TEXT NOT NULL,
    version TEXT NOT NULL,
    FOREIGN KEY (project_analysis_history_id) REFERENCES project_analysis_histories (id) ON DELETE CASCADE,
    FOREIGN KEY (project_id) REFERENCES projects (id) ON DELETE CASCADE
);

CREATE TABLE duplicate_code_histories (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    analyzed_at TEXT NOT NULL,
    max_not_first_new_at TEXT,
    project_id INTEGER NOT NULL,
    tw_id INTEGER NOT NULL,
    json_filepath TEXT NOT NULL,
    issue_level INTEGER NOT NULL,
    pickup_point INTEGER NOT NULL,
    pickup_point_level TEXT NOT NULL,
    similar_statements INTEGER NOT NULL,
    similarity_score REAL NOT NULL,
    detected_files TEXT NOT NULL,
    inconsistent INTEGER NOT NULL DEFAULT 0,
    watched INTEGER NOT NULL DEFAULT 0,
    viewed INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    version TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects (id) ON DELETE CASCADE
);

CREATE TABLE duplicate_comments (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    analyzed_at TEXT NOT NULL,
    project_id INTEGER NOT NULL,
    tw_id INTEGER NOT NULL,
    content TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects (id) ON DELETE CASCADE
);
)";

// The old comments table goes with its rows; nothing is copied into the new one, which has no
// `analyzed_at`.
constexpr std::string_view kV2 = R"(DROP TABLE IF EXISTS duplicate_comments;

CREATE TABLE IF NOT EXISTS duplicate_code_comments (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    project_id INTEGER NOT NULL,
    tw_id INTEGER NOT NULL,
    content TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects (id) ON DELETE CASCADE
);
)";

// SQLite adds a NOT NULL column only with a non-null default, so existing rows read 0 in both
// columns.
constexpr std::string_view kV3 =
    R"(ALTER TABLE duplicate_code_histories ADD COLUMN confirmed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE duplicate_code_histories ADD COLUMN same_as_parent INTEGER NOT NULL DEFAULT 0;
)";

// Nullable and without a default: rows written before this version read NULL.
constexpr std::string_view kV4 =
    "ALTER TABLE duplicate_code_histories ADD COLUMN max_last_mod_at TEXT;";
// Existing projects read 'cf,csharp'. The column is still nullable, so an insert that names it
// with NULL stores NULL.
constexpr std::string_view kV5 =
    "ALTER TABLE projects ADD COLUMN languages TEXT DEFAULT 'cf,csharp';";
constexpr std::string_view kV6 =
    "ALTER TABLE duplicate_code_histories ADD COLUMN max_last_super_evil_at TEXT;";

// The two clone tables share their 24 columns here; version 8 adds the 25th.
#define TW_CLONE_COLUMNS(TWID)                             \
    "    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n" \
    "    created_at TEXT NOT NULL,\n"                      \
    "    updated_at TEXT NOT NULL,\n"                      \
    "    analyzed_at TEXT NOT NULL,\n"                     \
    "    max_not_first_new_at TEXT,\n"                     \
    "    project_id INTEGER NOT NULL,\n"                   \
    "    project_analysis_history_id INTEGER NOT NULL,\n"  \
    "    tw_id " TWID                                      \
    ",\n"                                                  \
    "    json_filepath TEXT NOT NULL,\n"                   \
    "    issue_level INTEGER NOT NULL,\n"                  \
    "    pickup_point INTEGER NOT NULL,\n"                 \
    "    pickup_point_level TEXT NOT NULL,\n"              \
    "    similar_statements INTEGER NOT NULL,\n"           \
    "    similarity_score REAL NOT NULL,\n"                \
    "    detected_files TEXT NOT NULL,\n"                  \
    "    inconsistent INTEGER NOT NULL DEFAULT 0,\n"       \
    "    watched INTEGER NOT NULL DEFAULT 0,\n"            \
    "    viewed INTEGER NOT NULL DEFAULT 0,\n"             \
    "    deleted INTEGER NOT NULL DEFAULT 0,\n"            \
    "    version TEXT NOT NULL,\n"                         \
    "    confirmed INTEGER NOT NULL DEFAULT 0,\n"          \
    "    same_as_parent INTEGER NOT NULL DEFAULT 0,\n"     \
    "    max_last_mod_at TEXT,\n"                          \
    "    max_last_super_evil_at TEXT,\n"                   \
    "    FOREIGN KEY (project_id) REFERENCES projects (id) ON DELETE CASCADE\n"

// The column added first is lost when its table is dropped right after, yet the line must stay, as
// the checksum covers it. Deleting all projects empties the remaining tables by cascade. The two
// new clone tables differ only in `tw_id`: UNIQUE allows one row for each value in
// `duplicate_code_latest`, across all projects, while the notification history may hold many.
constexpr std::string_view kV7 =
    "ALTER TABLE duplicate_code_histories ADD COLUMN project_analysis_history_id INTEGER;\n"
    "\n"
    "DROP TABLE duplicate_code_histories;\n"
    "DROP TABLE duplicate_codes;\n"
    "\n"
    "DELETE FROM projects;\n"
    "\n"
    "CREATE TABLE duplicate_code_latest (\n" TW_CLONE_COLUMNS("INTEGER NOT NULL UNIQUE") ");\n"
    "\n"
    "CREATE TABLE text_store (\n"
    "    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL,\n"
    "    project_id INTEGER NOT NULL,\n"
    "    table_name TEXT NOT NULL,\n"
    "    record_id INTEGER NOT NULL,\n"
    "    data_name TEXT NOT NULL,\n"
    "    text_data TEXT NOT NULL,\n"
    "    FOREIGN KEY (project_id) REFERENCES projects (id) ON DELETE CASCADE\n"
    ");\n"
    "\n"
    "CREATE TABLE duplicate_code_notification_history (\n" TW_CLONE_COLUMNS(
        "INTEGER NOT NULL") ");\n";
#undef TW_CLONE_COLUMNS

// Emptying `projects` first also empties both clone tables by cascade, so no old row is left
// without a value in the new column.
constexpr std::string_view kV8 = R"(DELETE FROM projects;

ALTER TABLE duplicate_code_latest ADD COLUMN max_last_update_at TEXT;
ALTER TABLE duplicate_code_notification_history ADD COLUMN max_last_update_at TEXT;
)";

// Changes no table definition; it clears the projects and, by cascade, the rows that belong to
// them.
constexpr std::string_view kV9 = R"(DELETE FROM projects;
)";

// The new path column starts as '' in each existing row, so the UPDATE fills them all from
// `directory_path`. Its WHERE clause leaves a path that is already set alone.
constexpr std::string_view kV10 =
    R"(ALTER TABLE projects ADD COLUMN copy_to_local_git INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN original_directory_path TEXT NOT NULL DEFAULT '';

UPDATE projects SET original_directory_path = directory_path WHERE original_directory_path = '';
)";

// The order of the two UPDATEs matters: all rows become 'Git', then those with `copy_to_local_git`
// = 1 become 'NotGit'. The other way round, the first statement's result would be overwritten.
constexpr std::string_view kV11 =
    R"(ALTER TABLE projects ADD COLUMN target_type TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN is_ssh INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN ssh_host_address TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN ssh_port INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN ssh_username TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN ssh_auth_method TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN ssh_password TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN ssh_private_key TEXT NOT NULL DEFAULT '';

UPDATE projects SET target_type = 'Git';
UPDATE projects SET target_type = 'NotGit' WHERE copy_to_local_git = 1;
)";

// Existing projects get an empty string, which the NOT NULL constraint needs as a default.
constexpr std::string_view kV12 =
    R"(ALTER TABLE projects ADD COLUMN ssh_private_key_password TEXT NOT NULL DEFAULT '';
)";

// Holds SQL comments only, so running it changes nothing, but version 13 is still recorded.
// Removing it would make databases that recorded it fail as having an unknown migration.
constexpr std::string_view kV13 = R"(-- CREATE TABLE test_table (
--     id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
--     created_at TEXT NOT NULL,
--     updated_at TEXT NOT NULL
-- );
)";

// Turns the script table into the list that migrate() works on, with the checksum taken over the
// exact bytes that will be run.
std::vector<EmbeddedMigration> build_migrations() {
    struct Source {
        int64_t version;
        const char* description;
        std::string_view script;
        bool crlf;
    };
    // migrate() applies entries in the order given here, so versions must ascend and a new one
    // goes last. kSchemaVersion in the header repeats the last version by hand and has to change
    // with it. The description is stored in the history row but is not compared later.
    static constexpr Source kSources[] = {
        {1, "init", kV1, true},
        {2, "rename duplicate code comments", kV2, true},
        {3, "add columns duplicate code histories", kV3, true},
        {4, "add max last mod at duplicate code histories", kV4, false},
        {5, "add languages projects", kV5, false},
        {6, "add max last super evil at duplicate code histories", kV6, false},
        {7, "create snapshot history tables", kV7, true},
        {8, "add max last update at", kV8, true},
        {9, "delete all projects", kV9, true},
        {10, "add copy to local git", kV10, true},
        {11, "add ssh info", kV11, true},
        {12, "add ssh private key password", kV12, true},
        {13, "add test table", kV13, true},
    };
    std::vector<EmbeddedMigration> out;
    for (const Source& s : kSources) {
        // The line endings must be final before hashing: the same script with LF and with CR LF
        // has two different checksums.
        std::string script = s.crlf ? crlf(s.script) : std::string(s.script);
        std::vector<uint8_t> sum = sha384(script);
        // The checksum was computed on the line before because `script` is moved from here.
        out.push_back({s.version, s.description, std::move(script), std::move(sum)});
    }
    return out;
}

// A failure of a statement, keeping the code start-up decides by. A statement the file's schema
// refuses (SQLite's generic error, a constraint, a type mismatch) or a row that cannot be
// decoded (no code) lies in the file; any other code lies around it.
Error sql_failure(const Error& e) {
    // The prefix marks the text as a migration failure; the code below is what callers can branch
    // on.
    Error out("while executing migrations: " + e.message());
    // For example, SQLITE_CONSTRAINT (19) is turned into kUnmigratableSchema, while SQLITE_BUSY
    // (5) is passed on as 5. The comparison works on primary codes, which is what sqlite_error()
    // leaves in an error.
    bool schema = e.code() == 0 || e.code() == SQLITE_ERROR || e.code() == SQLITE_CONSTRAINT ||
                  e.code() == SQLITE_MISMATCH;
    out.set_code(schema ? kUnmigratableSchema : e.code());
    return out;
}

// For states that migrate() finds by its own checks, where no SQL error exists to take a code
// from.
Error schema_failure(std::string text) {
    Error out(std::move(text));
    out.set_code(kUnmigratableSchema);
    return out;
}

// IF NOT EXISTS lets each run execute this. The primary key keeps a version from being recorded
// twice, and `installed_on` is filled by its default, as apply() does not name it.
constexpr const char* kCreateHistory = R"(CREATE TABLE IF NOT EXISTS migration_history (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);)";

// The part of a history row that the checks need: which version ran, and the checksum of the
// script it ran with.
struct Applied {
    int64_t version;
    std::vector<uint8_t> checksum;
};

// Runs one migration and records it. The script and its history row share a transaction, so
// neither can be stored without the other; a script must therefore not begin or end a transaction
// itself.
Status apply(Connection& conn, const EmbeddedMigration& m) {
    auto started = std::chrono::steady_clock::now();
    TW_TRY(conn.execute_script("BEGIN"));
    // The lambda gathers the failures of the script, the insert and the commit in one place:
    // TW_TRY leaves only the lambda, so the rollback below still runs.
    auto body = [&]() -> Status {
        TW_TRY(conn.execute_script(m.script));
        // The execution time is not known yet, so -1 stands in until the UPDATE after the commit.
        TW_TRY(
            conn.execute("INSERT INTO migration_history (version, description, success, checksum, "
                         "execution_time) VALUES (?, ?, TRUE, ?, -1)",
                         {m.version, m.description, Blob{m.checksum}}));
        return conn.execute_script("COMMIT");
    }();
    if (!body.ok()) {
        (void)conn.execute_script("ROLLBACK");
        // The first error is returned and the rollback's own result is dropped, since SQLite may
        // already have ended the transaction. Without the rollback, the connection could go back
        // to the pool with a transaction open.
        return body;
    }
    // Measured in nanoseconds and including the commit, which is why it cannot be part of the same
    // transaction.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    // A failure here is reported although the migration is already committed. The row then keeps
    // -1, and the next run treats the version as applied.
    TW_TRY(conn.execute("UPDATE migration_history SET execution_time = ? WHERE version = ?",
                        {int64_t{elapsed.count()}, m.version}));
    return {};
}

// Checks the recorded history against `migrations`, then applies those not yet recorded, in list
// order. The connection must have no open transaction, because apply() starts its own.
Status migrate(Connection& conn, std::span<const EmbeddedMigration> migrations) {
    auto sql = [](Status s) -> Status { return s.ok() ? s : sql_failure(s.error()); };
    // The history table must exist before the queries below; on a new database they would fail
    // otherwise.
    TW_TRY(sql(conn.execute_script(kCreateHistory)));
    // Looks for a row marked unsuccessful, lowest version first, and stops the run before any
    // script is tried. apply() writes only TRUE, so such a row was not written by this code.
    auto partial = conn.fetch_optional<int64_t>(
        "SELECT version FROM migration_history WHERE success = false ORDER BY version LIMIT 1", {},
        [](const Row& r) { return r.i64("version"); });
    if (!partial.ok()) return sql_failure(partial.error());
    // The outer value is the query's result and the inner one is the optional row; no row means
    // that nothing is half done.
    if (*partial)
        return schema_failure(
            fmt::format("migration {} is partially applied; remove its row from the "
                        "`migration_history` table by hand",
                        **partial));
    auto applied =
        conn.fetch_all<Applied>("SELECT version, checksum FROM migration_history ORDER BY version",
                                {}, [](const Row& r) -> Result<Applied> {
                                    TW_ASSIGN_OR_RETURN(int64_t v, r.i64("version"));
                                    TW_ASSIGN_OR_RETURN(Blob sum, r.blob("checksum"));
                                    return Applied{v, std::move(sum.bytes)};
                                });
    if (!applied.ok()) return sql_failure(applied.error());
    // Keyed by version, so that the second loop can look up each migration directly.
    std::map<int64_t, std::vector<uint8_t>> recorded;
    for (Applied& a : *applied) recorded[a.version] = std::move(a.checksum);
    // Runs in full before any script does: a database that records version 14 is refused by a list
    // ending at 13 without its tables being changed.
    for (const auto& [version, sum] : recorded) {
        bool known = false;
        for (const EmbeddedMigration& m : migrations) known = known || m.version == version;
        if (!known)
            return schema_failure(fmt::format(
                "migration {} was previously applied but is missing in the resolved migrations",
                version));
    }
    // With versions 1 to 3 recorded, these are compared and skipped, and 4 to 13 are applied. If 7
    // then fails, 4 to 6 stay committed and the next run starts at 7.
    for (const EmbeddedMigration& m : migrations) {
        if (auto it = recorded.find(m.version); it != recorded.end()) {
            // A differing checksum means that the database was built by another script than the
            // one here, so its tables may not match what later scripts expect.
            if (it->second != m.checksum)
                return schema_failure(fmt::format(
                    "migration {} was previously applied but has been modified", m.version));
            continue;
        }
        // A failure ends the loop, because later scripts build on the tables of earlier ones.
        TW_TRY(sql(apply(conn, m)));
    }
    return {};
}

}  // namespace

// Returns the raw 48-byte digest, not hex text; it is stored and compared in this form.
std::vector<uint8_t> sha384(std::string_view bytes) {
    return gcrypt_util::digest(GCRY_MD_SHA384, bytes);
}

std::span<const EmbeddedMigration> embedded_migrations() {
    // Built on the first call, which C++ makes safe across threads, and kept until the program
    // exits, so the returned span does not dangle.
    static const std::vector<EmbeddedMigration> kMigrations = build_migrations();
    return kMigrations;
}

Status run_migrations(const DbPool& pool) {
    return run_migrations(pool, embedded_migrations());
}

// The connection stays on loan for the whole run and goes back to the pool on return, whether the
// run succeeded or not.
Status run_migrations(const DbPool& pool, std::span<const EmbeddedMigration> migrations) {
    auto conn = pool.acquire();
    // No connection says nothing about the schema: the failure keeps its own code.
    if (!conn.ok()) {
        // Bypasses sql_failure(), which would turn an error without a code, such as code 0, into a
        // schema failure.
        Error out("while executing migrations: " + conn.error().message());
        return out.set_code(conn.error().code());
    }
    return migrate(*conn.value(), migrations);
}

}  // namespace tw::db
