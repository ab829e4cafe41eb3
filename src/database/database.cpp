#include "database/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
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
    loc.shown = shown_path(loc.path, location);
    if (loc.path.empty())
        return Error(fmt::format("invalid database location `{}`", shown_location(location)));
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
            if (!ok) {
                // Shown as an option of a query, so that a password in it is hidden too.
                std::string option = fmt::format("?{}", pair);
                return Error(fmt::format("invalid database location `{}`: unknown option `{}`",
                                         shown_location(location),
                                         shown_location(option).substr(1)));
            }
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

namespace {

// A password as a location holds it, with what names it: "me:pw@", "password=pw".
struct Secret {
    std::string raw;
    std::string shown;
};

// Where a URL's authority starts: after "://", or right after "sqlite:", whose "//" the location
// may leave out ("sqlite:me:pw@/db").
std::optional<size_t> authority_start(std::string_view location) {
    constexpr std::string_view kSqlite = "sqlite:";
    if (location.starts_with(kSqlite) && !location.starts_with("sqlite://")) return kSqlite.size();
    size_t scheme = location.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    return scheme + 3;
}

// "user:password@" of a URL's authority: the password lies between the first ":" and the last
// "@" (a "/" ends the authority).
std::optional<Secret> user_password(std::string_view location) {
    std::optional<size_t> begin = authority_start(location);
    if (!begin) return std::nullopt;
    size_t start = *begin;
    size_t end = std::min(location.find_first_of("/?#", start), location.size());
    std::string_view authority = location.substr(start, end - start);
    size_t at = authority.rfind('@');
    size_t colon = authority.find(':');
    if (at == std::string_view::npos || colon > at) return std::nullopt;
    std::string_view user = authority.substr(0, colon + 1);
    return Secret{std::string(authority.substr(0, at + 1)), fmt::format("{}***@", user)};
}

// Each "password=" option of a URL (after "?", "&" or ";") or keyword of a connection string (at
// the start or after a blank: "host=h password=pw"); a quoted value ('my pw') ends at its quote.
std::vector<Secret> password_options(std::string_view location) {
    constexpr std::string_view kKey = "password=";
    std::vector<Secret> found;
    for (size_t pos = location.find(kKey); pos != std::string_view::npos;
         pos = location.find(kKey, pos + 1)) {
        if (pos > 0 &&
            std::string_view("?&; \t\n\r\f\v").find(location[pos - 1]) == std::string_view::npos)
            continue;
        size_t value = pos + kKey.size();
        size_t end;
        std::string shown = "password=***";
        if (value < location.size() && location[value] == '\'') {
            end = value + 1;
            while (end < location.size() && location[end] != '\'')
                end += location[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, location.size());
            shown = "password='***'";
        } else {
            end = std::min(location.find_first_of("&# \t\n\r\f\v", value), location.size());
        }
        found.push_back({std::string(location.substr(pos, end - pos)), shown});
    }
    return found;
}

std::vector<Secret> secrets_of(std::string_view location) {
    std::vector<Secret> secrets = password_options(location);
    if (auto user = user_password(location)) secrets.push_back(std::move(*user));
    return secrets;
}

std::string without_secrets(std::string_view text, const std::vector<Secret>& secrets) {
    std::string out(text);
    for (const Secret& secret : secrets)
        for (size_t pos = out.find(secret.raw); pos != std::string::npos;
             pos = out.find(secret.raw, pos + secret.shown.size()))
            out.replace(pos, secret.raw.size(), secret.shown);
    return out;
}

}  // namespace

std::string shown_location(std::string_view location) {
    return without_secrets(location, secrets_of(location));
}

std::string shown_path(std::string_view path, std::string_view location) {
    return without_secrets(path, secrets_of(location));
}

namespace {

// A new database: created in WAL mode, the only journal mode the program sets; a file that
// exists keeps its own.
Status create_new_database(const DatabaseLocation& loc) {
    // The program's own file, private whatever the umask: SQLite gives "-wal" and "-shm" the
    // database's mode. An empty file is a new database to SQLite; a file made meanwhile is kept.
    // Made where a dangling link leads, as SQLite would make it (O_EXCL follows no link).
    const fs::path file = link_destination(loc.path);
    UniqueFd made(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ConnectOptions create = loc.connect;
    create.flags |= SQLITE_OPEN_CREATE;
    TW_ASSIGN_OR_RETURN(auto conn, Connection::open(create));
    return conn->execute_script("PRAGMA journal_mode = WAL;");
}

std::string_view file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of another kind";
}

Error not_regular(const DatabaseLocation& loc, mode_t mode) {
    return std::move(
        Error(fmt::format("{} is not a regular file: it is {}", loc.shown, file_kind(mode)))
            .set_code(kNotRegularFile));
}

// Whether the location names an entry at all; anything there but a regular file is refused
// before it is opened (opening a device may act on it).
Result<bool> regular_file_exists(const DatabaseLocation& loc) {
    struct stat st {};
    if (::stat(loc.path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return not_regular(loc, st.st_mode);
        return true;
    }
    if (errno == ENOENT) return false;
    return std::move(Error(fmt::format("failed to open {}: {}", loc.shown, os_error_text(errno)))
                         .set_code(SQLITE_CANTOPEN));
}

}  // namespace

Result<std::optional<DatabaseFile>> open_database_file() {
    TW_ASSIGN_OR_RETURN(std::string location, get_database_path());
    TW_ASSIGN_OR_RETURN(DatabaseLocation loc, parse_location(location));
    if (loc.in_memory) return std::optional<DatabaseFile>();
    TW_ASSIGN_OR_RETURN(bool exists, regular_file_exists(loc));
    if (!exists) TW_TRY(create_new_database(loc));
    // Without O_NONBLOCK a FIFO swapped in meanwhile would hold the start up.
    UniqueFd fd(::open(loc.path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        bool unwritable = err == EROFS || err == EACCES || err == EPERM;
        return std::move(
            Error(fmt::format("failed to open {} for writing: {}", loc.shown, os_error_text(err)))
                .set_code(unwritable ? SQLITE_READONLY : SQLITE_CANTOPEN));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error(fmt::format("failed to read {}: {}", loc.shown, os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return not_regular(loc, st.st_mode);
    std::error_code ec;
    fs::path real = fs::canonical(loc.path, ec);
    return std::optional<DatabaseFile>(DatabaseFile{std::move(fd), location, loc.path,
                                                    ec ? fs::path(loc.path) : real,
                                                    FileId{st.st_dev, st.st_ino}});
}

Result<bool> lock_database_file(int fd) {
    // One byte far past SQLite's own lock bytes (at 1 GiB): this lock never meets SQLite's, in
    // this process or in another tool. An open-file-description lock, so that SQLite closing
    // its own descriptors of the file does not release it.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(1) << 62;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    return Error("failed to lock the database file: " + os_error_text(errno));
}

DbFault db_fault(const Error& error) {
    static constexpr std::pair<int, DbFault> kByCode[] = {
        {SQLITE_NOTADB, DbFault::Unusable},       {SQLITE_CORRUPT, DbFault::Unusable},
        {kUnmigratableSchema, DbFault::Unusable}, {SQLITE_BUSY, DbFault::Busy},
        {SQLITE_LOCKED, DbFault::Busy},           {SQLITE_READONLY, DbFault::Unwritable},
        {SQLITE_FULL, DbFault::Unwritable},       {SQLITE_CANTOPEN, DbFault::Unopenable},
        {SQLITE_PERM, DbFault::Unopenable},       {SQLITE_AUTH, DbFault::Unopenable},
        {SQLITE_IOERR, DbFault::DiskIo},          {SQLITE_NOLFS, DbFault::DiskIo},
        {kNotRegularFile, DbFault::NotRegular},
    };
    for (auto [code, fault] : kByCode)
        if (error.code() == code) return fault;
    if (is_busy_error(error)) return DbFault::Busy;  // no free connection in time
    if (error.message() == kNoCacheDir) return DbFault::NoCacheDir;
    return DbFault::Other;
}

HeldFile DatabaseFile::held() const {
    return HeldFile{path, id, shown_path(path, location), nullptr};
}

Result<DbPool> create_sqlite_pool(const PoolOptions& options) {
    TW_ASSIGN_OR_RETURN(std::string location, get_database_path());
    TW_ASSIGN_OR_RETURN(DatabaseLocation loc, parse_location(location));
    // A held file was made by its claim: one missing now has moved, and its pool creates none.
    if (!loc.in_memory && !options.held_file) {
        TW_ASSIGN_OR_RETURN(bool exists, regular_file_exists(loc));
        if (!exists) TW_TRY(create_new_database(loc));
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
        return Error(fmt::format("failed to delete {}: {}", loc.shown, os_error_text(ec)));
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::remove(loc.path + suffix, ec);
        if (ec)
            return Error(
                fmt::format("failed to delete {}{}: {}", loc.shown, suffix, os_error_text(ec)));
    }
    return {};
}

}  // namespace tw::db
