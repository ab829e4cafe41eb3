#include "database/database.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "database/migrations.h"
#include "util/env.h"
#include "util/env_util.h"
#include "util/os_error.h"
#include "util/path_util.h"
#include "util/text_util.h"

namespace tw::db {

namespace fs = std::filesystem;

Result<std::string> get_database_path() {
    auto dir = get_app_cache_dir();
    if (!dir) return Error(kNoCacheDir);
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return Error("Failed to create cache directory: " + os_error_text(ec));
    if (auto url = env::get_text("DATABASE_URL")) {
        TW_TRY(refuse_nul(*url));
        return *url;
    }
    // Invalid sequences of the directory are replaced so that the location is always text.
    return utf8_lossy((*dir / "twinscope.sqlite3").string());
}

// Percent-encodes a path for a "file:" URI.
static std::string uri_path(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c <= ' ' || c >= 0x7F)
            out += fmt::format("%{:02X}", c);
        else
            out += char(c);
    }
    return out;
}

Result<DatabaseLocation> parse_location(const std::string& location) {
    std::string_view rest = location;
    for (std::string_view prefix : {"sqlite://", "sqlite:"})
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    size_t q = rest.find('?');
    DatabaseLocation loc;
    loc.path = std::string(rest.substr(0, q));
    if (loc.path.empty()) return Error(fmt::format("invalid database location `{}`", location));
    loc.in_memory = loc.path == ":memory:";
    std::string mode = "rwc", cache;
    if (q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        while (!query.empty()) {
            size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
            size_t eq = pair.find('=');
            std::string_view key = pair.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
            bool ok = (key == "mode" &&
                       (value == "ro" || value == "rw" || value == "rwc" || value == "memory")) ||
                      (key == "cache" && (value == "shared" || value == "private"));
            if (!ok)
                return Error(fmt::format("invalid database location `{}`: unknown option `{}`",
                                         location, pair));
            (key == "mode" ? mode : cache) = std::string(value);
        }
    }
    if (mode == "memory") loc.in_memory = true;
    static std::atomic<int> memory_id{0};
    if (loc.in_memory) {
        // Every connection of the pool must see the same in-memory database.
        loc.connect.path = fmt::format("file:twinscope-memory-{}?mode=memory&cache=shared",
                                       memory_id.fetch_add(1));
        loc.connect.uri = true;
        return loc;
    }
    loc.connect.flags = mode == "ro"   ? SQLITE_OPEN_READONLY
                        : mode == "rw" ? SQLITE_OPEN_READWRITE
                                       : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (cache.empty()) {
        loc.connect.path = loc.path;
    } else {
        loc.connect.path = fmt::format("file:{}?cache={}", uri_path(loc.path), cache);
        loc.connect.uri = true;
    }
    return loc;
}

std::optional<std::string> database_lock_path() {
    auto location = get_database_path();
    if (!location) return std::nullopt;
    auto parsed = parse_location(*location);
    if (!parsed || parsed->in_memory) return std::nullopt;
    return parsed->path + ".lock";
}

DbFault db_fault(const Error& error) {
    static constexpr std::pair<int, DbFault> kByCode[] = {
        {SQLITE_NOTADB, DbFault::Unusable},       {SQLITE_CORRUPT, DbFault::Unusable},
        {kUnmigratableSchema, DbFault::Unusable}, {SQLITE_BUSY, DbFault::Busy},
        {SQLITE_LOCKED, DbFault::Busy},           {SQLITE_READONLY, DbFault::Unwritable},
        {SQLITE_FULL, DbFault::Unwritable},       {SQLITE_CANTOPEN, DbFault::Unopenable},
        {SQLITE_PERM, DbFault::Unopenable},       {SQLITE_AUTH, DbFault::Unopenable},
        {SQLITE_IOERR, DbFault::DiskIo},          {SQLITE_NOLFS, DbFault::DiskIo},
    };
    for (auto [code, fault] : kByCode)
        if (error.code() == code) return fault;
    if (is_busy_error(error)) return DbFault::Busy;  // no free connection in time
    if (error.message() == kNoCacheDir) return DbFault::NoCacheDir;
    return DbFault::Other;
}

Result<DbPool> create_sqlite_pool(const PoolOptions& options) {
    TW_ASSIGN_OR_RETURN(std::string location, get_database_path());
    TW_ASSIGN_OR_RETURN(DatabaseLocation loc, parse_location(location));
    std::error_code ec;
    if (!loc.in_memory && !fs::exists(fs::symlink_status(loc.path, ec))) {
        // Only a file the program creates is switched to WAL; SQLite keeps the mode in it.
        ConnectOptions create = loc.connect;
        create.flags |= SQLITE_OPEN_CREATE;
        TW_ASSIGN_OR_RETURN(auto conn, Connection::open(create));
        TW_TRY(conn->execute_script("PRAGMA journal_mode = WAL;"));
    }
    DbPool pool(loc.connect, options);
    TW_ASSIGN_OR_RETURN(PooledConnection first, pool.acquire());
    (void)first;
    return pool;
}

Status drop_database(const DbPool* pool, std::chrono::milliseconds settle) {
    if (pool && !pool->is_closed()) pool->close();
    std::this_thread::sleep_for(settle);
    TW_ASSIGN_OR_RETURN(std::string location, get_database_path());
    TW_ASSIGN_OR_RETURN(DatabaseLocation loc, parse_location(location));
    if (loc.in_memory) return {};
    std::error_code ec;
    if (!fs::remove(loc.path, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return Error(fmt::format("failed to delete {}: {}", loc.path, os_error_text(ec)));
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::remove(loc.path + suffix, ec);
        if (ec)
            return Error(
                fmt::format("failed to delete {}{}: {}", loc.path, suffix, os_error_text(ec)));
    }
    return {};
}

}  // namespace tw::db
