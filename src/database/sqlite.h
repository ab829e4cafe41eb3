// A thin layer over one SQLite connection: positional parameters, rows decoded by column name,
// a per-connection cache of prepared statements, and errors carried as tw::Error texts.
// Only src/database and src/entities use it; everything else goes through the entity modules.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tw::db {

// The error of a look-up that must find a row and finds none.
inline constexpr const char* kNotFound =
    "no rows returned by a query that expected to return at least one row";

// Bytes bound or read as a BLOB.
struct Blob {
    std::vector<uint8_t> bytes;
    bool operator==(const Blob&) const = default;
};

// One positional parameter value.
class SqlValue {
  public:
    SqlValue(std::nullptr_t) {}
    SqlValue(int v) : v_(int64_t{v}) {}
    SqlValue(unsigned v) : v_(int64_t{v}) {}
    SqlValue(int64_t v) : v_(v) {}
    SqlValue(bool v) : v_(int64_t{v ? 1 : 0}) {}
    SqlValue(double v) : v_(v) {}
    SqlValue(float v) : v_(double{v}) {}
    SqlValue(const char* v) : v_(std::string(v)) {}
    SqlValue(std::string_view v) : v_(std::string(v)) {}
    SqlValue(std::string v) : v_(std::move(v)) {}
    SqlValue(Blob v) : v_(std::move(v)) {}
    template <class T>
    SqlValue(const std::optional<T>& v) {
        if (v) *this = SqlValue(*v);
    }

    const std::variant<std::monostate, int64_t, double, std::string, Blob>& get() const {
        return v_;
    }

  private:
    std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

using Params = std::vector<SqlValue>;

// The current row of a stepped statement, read by column name.
class Row {
  public:
    explicit Row(sqlite3_stmt* stmt, const std::unordered_map<std::string, int>* columns)
        : stmt_(stmt), columns_(columns) {}

    Result<int64_t> i64(std::string_view name) const;
    Result<int32_t> i32(std::string_view name) const;
    Result<uint32_t> u32(std::string_view name) const;
    Result<bool> boolean(std::string_view name) const;  // any non-zero integer is true
    Result<double> real(std::string_view name) const;
    Result<std::string> text(std::string_view name) const;
    Result<std::optional<std::string>> opt_text(std::string_view name) const;
    Result<std::optional<int32_t>> opt_i32(std::string_view name) const;
    Result<Blob> blob(std::string_view name) const;

  private:
    Result<int> index(std::string_view name) const;
    Result<int64_t> integer(std::string_view name, bool allow_null, bool* was_null) const;

    sqlite3_stmt* stmt_;
    const std::unordered_map<std::string, int>* columns_;
};

template <class T>
using RowDecoder = std::function<Result<T>(const Row&)>;

struct ExecResult {
    int64_t rows_affected = 0;
    int64_t last_insert_id = 0;
};

// Which file a path led to: its device and inode, which no rename or link changes.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
// The file at `path` now, links followed; none when nothing is there.
std::optional<FileId> file_id_at(const std::string& path);

// Opening options of a connection.
struct ConnectOptions {
    std::string path;  // a file path, or a "file:" URI when `uri` is set
    bool uri = false;  //
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int busy_timeout_ms = 5000;    // retry on a locked database for this long
    size_t statement_cache = 100;  // prepared statements kept per connection
};

// One open connection. Used by one thread at a time.
class Connection {
  public:
    static Result<std::unique_ptr<Connection>> open(const ConnectOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements without parameters.
    Status execute_script(std::string_view sql);
    // Runs one statement; rows it would return are stepped over.
    Result<ExecResult> execute(const std::string& sql, const Params& params = {});
    // Calls `on_row` for each row; stops at the first error it returns.
    Status query(const std::string& sql, const Params& params,
                 const std::function<Status(const Row&)>& on_row);

    template <class T>
    Result<std::vector<T>> fetch_all(const std::string& sql, const Params& params,
                                     const RowDecoder<T>& decode) {
        std::vector<T> out;
        TW_TRY(query(sql, params, [&](const Row& row) -> Status {
            TW_ASSIGN_OR_RETURN(T value, decode(row));
            out.push_back(std::move(value));
            return {};
        }));
        return out;
    }
    template <class T>
    Result<std::optional<T>> fetch_optional(const std::string& sql, const Params& params,
                                            const RowDecoder<T>& decode) {
        std::optional<T> out;
        TW_TRY(first_row(sql, params, [&](const Row& row) -> Status {
            TW_ASSIGN_OR_RETURN(T value, decode(row));
            out = std::move(value);
            return {};
        }));
        return out;
    }
    template <class T>
    Result<T> fetch_one(const std::string& sql, const Params& params, const RowDecoder<T>& decode) {
        TW_ASSIGN_OR_RETURN(std::optional<T> row, fetch_optional<T>(sql, params, decode));
        if (!row) return Error(kNotFound);
        return std::move(*row);
    }

    // True when no transaction is open on this connection.
    bool autocommit() const;
    // A cheap check before reuse: false when the database file was renamed, moved or deleted
    // since the connection opened it (a reset, a restored copy), so that it would read the old
    // file and fail to write.
    bool still_on_its_file() const;
    // The file this connection has open, while it is still the one at its path; none for an
    // in-memory database or one whose file moved.
    std::optional<FileId> file_id() const;
    // Before the close of a connection whose file was moved away: SQLite then neither writes
    // back nor removes the "-wal" and "-shm" it finds by name, which may be another file's now.
    // What the log it has open holds is written into its own file here, through the descriptors
    // it holds; the names are left alone all the same.
    void keep_companions_on_close();
    sqlite3* handle() { return db_; }
    // The last error of the connection as a tw::Error.
    Error last_error() const;

  private:
    explicit Connection(sqlite3* db, size_t cache_size) : db_(db), cache_size_(cache_size) {}

    struct Cached {
        sqlite3_stmt* stmt;
        std::unordered_map<std::string, int> columns;
    };
    Result<Cached*> prepare(const std::string& sql);
    Status first_row(const std::string& sql, const Params& params,
                     const std::function<Status(const Row&)>& on_row);
    Status run(const std::string& sql, const Params& params, bool first_only,
               const std::function<Status(const Row&)>& on_row);

    sqlite3* db_;
    size_t cache_size_;
    // Most recently used first; the map points into the list.
    std::list<std::pair<std::string, Cached>> lru_;
    std::unordered_map<std::string, std::list<std::pair<std::string, Cached>>::iterator> cache_;
};

// An error from SQLite's result code and message, in the form every caller sees; its code() is
// SQLite's primary result code.
Error sqlite_error(int code, const char* message);

}  // namespace tw::db
