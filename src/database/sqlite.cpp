/*
 * Wraps one SQLite handle: opening it, running scripts, and running parameterised statements
 * through a cache of prepared ones. execute(), query() and first_row() all go through run(), which
 * prepares or reuses a statement, binds the parameters, steps it and hands each row to a callback
 * as a Row that reads columns by name. Failures come back as errors carrying SQLite's primary
 * code, or no code when a value cannot be decoded. The handle is opened without SQLite's own
 * mutex, so a connection must be used by one thread at a time.
 */
#include "database/sqlite.h"

#include <sys/stat.h>

#include <climits>

#include <fmt/format.h>

namespace tw::db {

// Masking keeps the low byte: the extended code 517 (SQLITE_BUSY_SNAPSHOT) becomes 5
// (SQLITE_BUSY), so callers compare with primary codes only.
Error sqlite_error(int code, const char* message) {
    Error e(message ? message : "unknown database error");
    e.set_code(code & 0xff);  // the primary code: start-up decides by it
    return e;
}

// ---- Row ----

Result<int> Row::index(std::string_view name) const {
    // The map was filled when the statement was prepared, so a name here is the one the result set
    // reports, including an alias given with AS.
    auto it = columns_->find(std::string(name));
    if (it == columns_->end()) return Error(fmt::format("no column named {}", name));
    return it->second;
}

// Sets no code, which is how the migration code tells a value of the wrong kind from an SQLite
// failure.
static Error decode_error(std::string_view name, std::string_view what) {
    return Error(fmt::format("cannot decode column \"{}\": {}", name, what));
}

static const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// Shared by the integer readers. It does not let SQLite convert: the text '5' is refused, not read
// as 5. With `allow_null`, NULL gives 0, and `was_null` tells it from a stored 0.
Result<int64_t> Row::integer(std::string_view name, bool allow_null, bool* was_null) const {
    TW_ASSIGN_OR_RETURN(int i, index(name));
    int type = sqlite3_column_type(stmt_, i);
    if (was_null) *was_null = type == SQLITE_NULL;
    if (type == SQLITE_NULL && allow_null) return int64_t{0};
    if (type != SQLITE_INTEGER)
        return decode_error(name, fmt::format("expected INTEGER, found {}", type_name(type)));
    return int64_t{sqlite3_column_int64(stmt_, i)};
}

Result<int64_t> Row::i64(std::string_view name) const {
    return integer(name, false, nullptr);
}

static Result<int32_t> narrow_i32(std::string_view name, int64_t v) {
    // 2147483647 passes and 2147483648 is an error, so a value is never cut silently.
    if (v < INT32_MIN || v > INT32_MAX)
        return decode_error(name, fmt::format("value {} out of range for a 32-bit integer", v));
    return static_cast<int32_t>(v);
}

Result<int32_t> Row::i32(std::string_view name) const {
    TW_ASSIGN_OR_RETURN(int64_t v, i64(name));
    return narrow_i32(name, v);
}

Result<uint32_t> Row::u32(std::string_view name) const {
    TW_ASSIGN_OR_RETURN(int64_t v, i64(name));
    // Both -1 and 4294967296 are refused; the cast below would wrap them to other numbers.
    if (v < 0 || v > UINT32_MAX)
        return decode_error(name,
                            fmt::format("value {} out of range for an unsigned 32-bit integer", v));
    return static_cast<uint32_t>(v);
}

Result<bool> Row::boolean(std::string_view name) const {
    TW_ASSIGN_OR_RETURN(int64_t v, i64(name));
    // Any non-zero integer counts as true. NULL has already failed in i64().
    return v != 0;
}

Result<double> Row::real(std::string_view name) const {
    TW_ASSIGN_OR_RETURN(int i, index(name));
    int type = sqlite3_column_type(stmt_, i);
    // An INTEGER is accepted too, since an expression may yield 3 where 3.0 is meant, and converts
    // to double.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return decode_error(name, fmt::format("expected REAL, found {}", type_name(type)));
    return sqlite3_column_double(stmt_, i);
}

Result<std::optional<std::string>> Row::opt_text(std::string_view name) const {
    TW_ASSIGN_OR_RETURN(int i, index(name));
    int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    // An INTEGER column may hold a key written as text (type affinity); read it back as text.
    if (type == SQLITE_BLOB)
        return decode_error(name, fmt::format("expected TEXT, found {}", type_name(type)));
    // The text must be fetched before its length: this call may convert the value, and the byte
    // count then refers to the converted UTF-8 form. An integer 42 reads as "42" with length 2.
    // Using the length also keeps NUL bytes inside the text.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    int n = sqlite3_column_bytes(stmt_, i);
    return std::optional<std::string>(std::string(p ? p : "", static_cast<size_t>(n)));
}

Result<std::string> Row::text(std::string_view name) const {
    TW_ASSIGN_OR_RETURN(std::optional<std::string> v, opt_text(name));
    if (!v) return decode_error(name, "unexpected NULL");
    return std::move(*v);
}

Result<std::optional<int32_t>> Row::opt_i32(std::string_view name) const {
    bool was_null = false;
    TW_ASSIGN_OR_RETURN(int64_t v, integer(name, true, &was_null));
    // NULL gives an empty optional, while a stored 0 goes on to the range check and is returned as
    // 0.
    if (was_null) return std::optional<int32_t>();
    TW_ASSIGN_OR_RETURN(int32_t n, narrow_i32(name, v));
    return std::optional<int32_t>(n);
}

Result<Blob> Row::blob(std::string_view name) const {
    TW_ASSIGN_OR_RETURN(int i, index(name));
    int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) return decode_error(name, "unexpected NULL");
    // Only NULL is refused; a TEXT value is returned as its bytes. For a zero-length blob SQLite
    // gives a null pointer and length 0, which makes an empty vector.
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
    int n = sqlite3_column_bytes(stmt_, i);
    return Blob{std::vector<uint8_t>(p, p + n)};
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& options) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX drops SQLite's locking of the handle, so callers must not share it
    // between threads at the same moment.
    int flags = options.flags | SQLITE_OPEN_NOMUTEX | (options.uri ? SQLITE_OPEN_URI : 0);
    int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails, and the message lives in it, so
        // it is read before the close. The handle is null only when it could not be allocated;
        // closing null does nothing.
        Error e = sqlite_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return e;
    }
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache));
    // Foreign keys are what make deleting a project cascade to its rows.
    TW_TRY(conn->execute_script("PRAGMA foreign_keys = ON;"));
    return conn;
}

Connection::~Connection() {
    // Statements are finalized first: sqlite3_close_v2() would otherwise keep the handle alive
    // until the last one is gone.
    for (auto& [sql, cached] : lru_) sqlite3_finalize(cached.stmt);
    sqlite3_close_v2(db_);
}

// Reads the state of the latest call on the handle, so it must be called right after the failure,
// before another call replaces it.
Error Connection::last_error() const {
    return sqlite_error(sqlite3_errcode(db_), sqlite3_errmsg(db_));
}

bool Connection::autocommit() const {
    // False while a transaction is open on this connection.
    return sqlite3_get_autocommit(db_) != 0;
}

bool Connection::still_on_its_file() const {
    int moved = 0;
    int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    // A database without a file of its own (in memory) answers that it knows no such control.
    if (rc == SQLITE_NOTFOUND) return true;
    // Any other failure of the control counts as moved, so a true result for a file means that
    // SQLite confirmed it.
    return rc == SQLITE_OK && moved == 0;
}

// Makes SQLite leave the WAL and shared-memory files in place at close instead of deleting them,
// and first copies what it can of the WAL into the database. Both are best effort, so their
// results are dropped.
void Connection::keep_companions_on_close() {
    int keep = 1;
    (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    // Passive: a connection still lent elsewhere is never waited for.
    (void)sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

std::optional<FileId> Connection::file_id() const {
    const char* name = sqlite3_db_filename(db_, "main");
    // An in-memory or temporary database has an empty name and so no id. The moved check comes
    // before the lookup, because the name may by then lead to a different file.
    if (!name || !*name || !still_on_its_file()) return std::nullopt;
    return file_id_at(name);
}

// Device and inode number together identify a file, so two paths to one file, also through a
// symbolic link, give equal ids. Any stat() failure gives no id.
std::optional<FileId> file_id_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

Status Connection::execute_script(std::string_view sql) {
    // sqlite3_exec() needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    char* err = nullptr;
    // Runs the statements in turn and stops at the first failure. Outside a transaction, those
    // before it stay in effect.
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(rc, err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        return e;
    }
    return {};
}

// Returns the cached statement for this exact SQL text or compiles it. `lru_` holds the entries
// with the latest used first, and `cache_` maps the text to its place there. The pointer is valid
// until a later call evicts the entry.
Result<Connection::Cached*> Connection::prepare(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
        // splice() moves the node without copying it, so the iterator stored in `cache_` stays
        // valid.
        lru_.splice(lru_.begin(), lru_, it->second);
        return &it->second->second;
    }
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement of the text; several statements belong in
    // execute_script().
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return last_error();
    Cached cached{stmt, {}};
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i)
        cached.columns.emplace(sqlite3_column_name(stmt, i), i);  // the first of equal names wins
    // With a limit of 100, the 101st distinct text drops the least recently used one. The map
    // entry is erased before the list node because its key is read from that node.
    if (cache_size_ > 0 && lru_.size() >= cache_size_) {
        sqlite3_finalize(lru_.back().second.stmt);
        cache_.erase(lru_.back().first);
        lru_.pop_back();
    }
    lru_.emplace_front(sql, std::move(cached));
    cache_[sql] = lru_.begin();
    return &lru_.front().second;
}

// `index` counts from 1, as SQLite does. SQLITE_TRANSIENT makes SQLite copy text and blobs, so the
// values need not outlive the call.
static int bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
    return std::visit(
        [&](const auto& v) -> int {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>)
                return sqlite3_bind_null(stmt, index);
            else if constexpr (std::is_same_v<V, int64_t>)
                return sqlite3_bind_int64(stmt, index, v);
            else if constexpr (std::is_same_v<V, double>)
                return sqlite3_bind_double(stmt, index, v);
            else if constexpr (std::is_same_v<V, Blob>)
                return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(),
                                           SQLITE_TRANSIENT);
            else
                return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
        },
        value.get());
}

// The common path of all parameterised statements. `first_only` ends after one row. A result
// without rows is a success in which `on_row` is never called.
Status Connection::run(const std::string& sql, const Params& params, bool first_only,
                       const std::function<Status(const Row&)>& on_row) {
    TW_ASSIGN_OR_RETURN(Cached * cached, prepare(sql));
    sqlite3_stmt* stmt = cached->stmt;
    // Leave the cached statement reset and unbound whatever happens.
    struct Reset {
        sqlite3_stmt* s;
        // Resetting ends the statement, so that it no longer holds a read lock, and clearing the
        // bindings keeps old values out of the next use.
        ~Reset() {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    } reset{stmt};
    // SQLite would treat an unbound parameter as NULL without a word, so a wrong count is refused
    // before anything runs.
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
        return Error(fmt::format("statement expects {} parameters, {} given",
                                 sqlite3_bind_parameter_count(stmt), params.size()));
    for (size_t i = 0; i < params.size(); ++i)
        if (bind(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK) return last_error();
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) {
            // sqlite3_reset reports the statement's real error code and message.
            sqlite3_reset(stmt);
            // The returned error is built before the Reset destructor runs, so the cleanup cannot
            // replace its message.
            return last_error();
        }
        // Without a callback, rows are passed over and the statement still runs to its end.
        if (on_row) {
            // The Row reads from the live statement, so it is valid only during the callback,
            // which must copy what it keeps. An error from the callback ends the loop and is
            // returned.
            TW_TRY(on_row(Row(stmt, &cached->columns)));
            if (first_only) return {};
        }
    }
}

Result<ExecResult> Connection::execute(const std::string& sql, const Params& params) {
    TW_TRY(run(sql, params, false, nullptr));
    // Both figures belong to the connection: after a statement that is no INSERT, UPDATE or
    // DELETE, they still show an earlier one's values.
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

Status Connection::query(const std::string& sql, const Params& params,
                         const std::function<Status(const Row&)>& on_row) {
    return run(sql, params, false, on_row);
}

Status Connection::first_row(const std::string& sql, const Params& params,
                             const std::function<Status(const Row&)>& on_row) {
    // Success does not mean that a row was found; the caller learns that from whether `on_row` was
    // called.
    return run(sql, params, true, on_row);
}

}  // namespace tw::db
