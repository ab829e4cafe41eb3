#include "database/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/migrations.h"
#include "database/wal_owner.h"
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

namespace {

// A password as a location holds it: `value` is what texts show as "***", `context` the text
// around it that a path made from the location repeats ("me:pw@", "password='pw'").
struct Secret {
    size_t context_begin, value_begin, value_end, context_end;
};

// One reading of a location, shared by what opens the database and what shows it, so that a
// password is hidden wherever the opening reads one:
// - a URL's "user:password@": after "://" (or right after "sqlite:"), a user without "/?#@" up
//   to the first ":", then the password up to the last "@" of the location, so that it may hold
//   "/", "?", "#" and "@" written as they are;
// - "sqlite://" or "sqlite:" dropped, the file path runs up to the first "?" after the password;
//   the query after it is split into options at "&";
// - a "password", "pwd" or "passwd" keyword in any case (at the start, after a blank or after
//   "?", "&" or ";", blanks allowed around "="): a quoted value ('…' or "…", a doubled quote or
//   a backslash escaping one) ends at its quote; one in a query at the next "&"; any other at a
//   blank, or where a ";" appears in the location, where both a blank and a ";" have ended it.
struct Reading {
    size_t path_begin = 0, path_end = 0;
    std::optional<size_t> query_begin;
    std::vector<Secret> secrets;
};

constexpr std::string_view kBlanks = " \t\n\r\f\v";

bool is_blank(char c) {
    return kBlanks.find(c) != std::string_view::npos;
}

std::optional<size_t> authority_start(std::string_view location) {
    constexpr std::string_view kSqlite = "sqlite:";
    if (location.starts_with(kSqlite) && !location.starts_with("sqlite://")) return kSqlite.size();
    size_t scheme = location.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    return scheme + 3;
}

std::optional<Secret> user_password(std::string_view location) {
    std::optional<size_t> start = authority_start(location);
    if (!start || *start >= location.size() || location[*start] == '/') return std::nullopt;
    size_t colon = location.find(':', *start);
    if (colon == std::string_view::npos ||
        location.substr(*start, colon - *start).find_first_of("/?#@") != std::string_view::npos)
        return std::nullopt;
    size_t at = location.rfind('@');
    if (at == std::string_view::npos || at < colon) return std::nullopt;
    return Secret{*start, colon + 1, at, at + 1};
}

// The length of a password keyword ("Password =") at `pos`, up to and with its "=".
std::optional<size_t> password_key(std::string_view location, size_t pos) {
    for (std::string_view key : {"password", "passwd", "pwd"}) {
        if (location.size() - pos < key.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(location[pos + i])) == key[i];
        if (!same) continue;
        size_t end = pos + key.size();
        while (end < location.size() && is_blank(location[end])) ++end;
        if (end < location.size() && location[end] == '=') return end + 1 - pos;
    }
    return std::nullopt;
}

// The keyword's value from `value` on; `in_query` when it follows "?" or "&".
Secret keyword_value(std::string_view location, size_t key, size_t value, bool in_query) {
    while (value < location.size() && is_blank(location[value])) ++value;
    if (value < location.size() && (location[value] == '\'' || location[value] == '"')) {
        const char quote = location[value];
        size_t end = value + 1;
        while (end < location.size()) {
            if (location[end] == '\\') {
                end += 2;
            } else if (location[end] == quote) {
                if (end + 1 < location.size() && location[end + 1] == quote)
                    end += 2;  // a doubled quote stands for one
                else
                    break;
            } else {
                ++end;
            }
        }
        end = std::min(end, location.size());
        return Secret{key, value + 1, end, std::min(end + 1, location.size())};
    }
    auto next = [&](std::string_view stops) {
        return std::min(location.find_first_of(stops, value), location.size());
    };
    // A blank ends a value of a blank-separated string, a ";" one of a ";"-separated string
    // (where blanks may stand in a value): where ";" separates at all, both must have ended it.
    const bool semicolons = location.find(';') != std::string_view::npos;
    size_t end = in_query     ? next("&")
                 : semicolons ? std::max(next(kBlanks), next(";"))
                              : next(kBlanks);
    return Secret{key, value, end, end};
}

Reading read_location(std::string_view location) {
    Reading r;
    std::optional<Secret> user = user_password(location);
    if (user) r.secrets.push_back(*user);
    for (std::string_view prefix : {"sqlite://", "sqlite:"})
        if (location.starts_with(prefix)) {
            r.path_begin = prefix.size();
            break;
        }
    size_t q = location.find('?', user ? user->context_end : r.path_begin);
    r.path_end = std::min(q, location.size());
    if (q != std::string_view::npos) r.query_begin = q + 1;
    for (size_t pos = 0; pos < location.size();) {
        const bool after_separator =
            pos == 0 || is_blank(location[pos - 1]) ||
            std::string_view("?&;").find(location[pos - 1]) != std::string_view::npos;
        const bool inside = user && pos >= user->context_begin && pos < user->context_end;
        std::optional<size_t> key =
            after_separator && !inside ? password_key(location, pos) : std::nullopt;
        if (!key) {
            ++pos;
            continue;
        }
        const bool in_query = pos > 0 && (location[pos - 1] == '?' || location[pos - 1] == '&');
        Secret secret = keyword_value(location, pos, pos + *key, in_query);
        r.secrets.push_back(secret);
        pos = std::max(secret.context_end, pos + 1);
    }
    return r;
}

// location[begin, end) with each stretch of a password in it shown as "***".
std::string shown_span(std::string_view location, const Reading& r, size_t begin, size_t end) {
    std::string out;
    for (size_t pos = begin; pos < end;) {
        auto secret = std::find_if(r.secrets.begin(), r.secrets.end(), [&](const Secret& s) {
            return pos >= s.value_begin && pos < s.value_end;
        });
        if (secret == r.secrets.end()) {
            out += location[pos++];
            continue;
        }
        out += "***";
        pos = secret->value_end;
    }
    return out;
}

// Each password's context as a text repeats it, with how it is shown; the part of one that the
// file path cuts off too, as a path made from it ends there.
std::vector<std::pair<std::string, std::string>> secret_texts(std::string_view location,
                                                              const Reading& r) {
    std::vector<std::pair<std::string, std::string>> texts;
    auto add = [&](size_t begin, size_t value_begin, size_t value_end, size_t end) {
        if (value_begin >= value_end) return;
        texts.emplace_back(std::string(location.substr(begin, end - begin)),
                           std::string(location.substr(begin, value_begin - begin)) + "***" +
                               std::string(location.substr(value_end, end - value_end)));
    };
    for (const Secret& s : r.secrets) {
        add(s.context_begin, s.value_begin, s.value_end, s.context_end);
        if (s.context_begin < r.path_end && r.path_end < s.context_end)
            add(s.context_begin, s.value_begin, std::min(s.value_end, r.path_end), r.path_end);
    }
    // The longest first: a shorter one may lie within it.
    std::sort(texts.begin(), texts.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return texts;
}

}  // namespace

Result<DatabaseLocation> parse_location(const std::string& location) {
    const Reading r = read_location(location);
    DatabaseLocation loc;
    loc.path = location.substr(r.path_begin, r.path_end - r.path_begin);
    loc.shown = shown_span(location, r, r.path_begin, r.path_end);
    if (loc.path.empty())
        return Error(fmt::format("invalid database location `{}`", shown_location(location)));
    loc.in_memory = loc.path == ":memory:";
    std::string mode = "rwc", cache;
    if (r.query_begin) {
        for (size_t begin = *r.query_begin; begin < location.size();) {
            size_t end = std::min(location.find('&', begin), location.size());
            std::string_view pair = std::string_view(location).substr(begin, end - begin);
            begin = end + 1;
            size_t eq = pair.find('=');
            std::string_view key = pair.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
            bool ok = (key == "mode" &&
                       (value == "ro" || value == "rw" || value == "rwc" || value == "memory")) ||
                      (key == "cache" && (value == "shared" || value == "private"));
            if (!ok)
                return Error(fmt::format("invalid database location `{}`: unknown option `{}`",
                                         shown_location(location),
                                         shown_span(location, r, end - pair.size(), end)));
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

std::string shown_location(std::string_view location) {
    return shown_span(location, read_location(location), 0, location.size());
}

std::string shown_path(std::string_view path, std::string_view location) {
    std::string out(path);
    for (const auto& [raw, shown] : secret_texts(location, read_location(location)))
        for (size_t pos = out.find(raw); pos != std::string::npos;
             pos = out.find(raw, pos + shown.size()))
            out.replace(pos, raw.size(), shown);
    return out;
}

std::string shown_resolved_path(const fs::path& path, const fs::path& real,
                                std::string_view location) {
    const Reading r = read_location(location);
    std::string text = path.string();
    if (r.secrets.empty()) return text;
    const std::string_view named = location.substr(r.path_begin, r.path_end - r.path_begin);
    auto folder = [](std::string_view p) {
        const size_t slash = p.rfind('/');
        return std::string(slash == std::string_view::npos ? std::string_view()
                                                           : p.substr(0, slash + 1));
    };
    const std::string real_folder = folder(real.string());
    if (!text.starts_with(real_folder)) return shown_path(text, location);
    // The entry the location leads to, spelt as the location spells it: only its last
    // component's links followed, each relative target joined as text.
    std::string lead(named);
    for (int links = 0; links < 40; ++links) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(lead, ec);
        if (ec) break;
        lead = target.is_absolute() ? target.string() : folder(lead) + target.string();
    }
    text = folder(lead) + text.substr(real_folder.size());
    // The stretch that repeats the location is shown as the location is; the rest came from
    // the file system.
    size_t same = 0;
    while (same < text.size() && same < named.size() && text[same] == named[same]) ++same;
    std::string shown = shown_span(location, r, r.path_begin, r.path_begin + same) +
                        shown_path(text.substr(same), location);
    if (!shown.starts_with('/')) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (!ec) shown = cwd.string() + "/" + shown;
    }
    return shown;
}

namespace {

// A new database: created in WAL mode, the only journal mode the program sets; a file that
// exists keeps its own.
// The file this call made, as its own descriptor names it; none when it made none.
Result<std::optional<FileId>> create_new_database(const DatabaseLocation& loc) {
    // The program's own file, private whatever the umask: SQLite gives "-wal" and "-shm" the
    // database's mode. An empty file is a new database to SQLite.
    // Made where a dangling link leads, as SQLite would make it (O_EXCL follows no link).
    const fs::path file = link_destination(loc.path);
    UniqueFd made(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // A file that appeared meanwhile is not new: it is judged as one that exists, untouched.
    if (!made.valid() && errno == EEXIST) return std::optional<FileId>();
    std::optional<FileId> id;
    struct stat st {};
    if (made.valid() && ::fstat(made.get(), &st) == 0) id = FileId{st.st_dev, st.st_ino};
    ConnectOptions create = loc.connect;
    create.flags |= SQLITE_OPEN_CREATE;
    TW_ASSIGN_OR_RETURN(auto conn, Connection::open(create));
    TW_TRY(conn->execute_script("PRAGMA journal_mode = WAL;"));
    return id;
}

// Whether the file open at `fd` holds an SQLite database: it starts with SQLite's header.
bool holds_database(int fd) {
    static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
    char head[sizeof kHeader];
    return ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
           std::memcmp(head, kHeader, sizeof head) == 0;
}

// The database whose companion the file at `real` would be, SQLite's (`-wal`, `-shm`,
// `-journal`) or the program's note of which file those belong to (`-walowner`): a file beside
// it, named like it without the suffix, that holds a database. A file that merely stands there
// (notes beside notes-journal) makes no companion of it. What the companion holds does not
// matter: SQLite takes a database named so for the owner's hot journal and deletes it, and the
// owner's copy rewrites its note.
std::optional<fs::path> database_of_companion(const fs::path& real) {
    const std::string name = real.filename().string();
    for (std::string_view suffix : {"-wal", "-shm", "-journal", kWalOwnerSuffix}) {
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        fs::path database = real;
        database.replace_filename(name.substr(0, name.size() - suffix.size()));
        // Read only, and never waited on: a FIFO there is no database.
        UniqueFd fd(::open(database.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            holds_database(fd.get()))
            return database;
    }
    return std::nullopt;
}

// Another database's companion: a reset would delete it under the copy that uses that database,
// and opening it as a database would put SQLite's own companions beside it.
Status refuse_companion(std::string_view location, const fs::path& real) {
    if (auto owner = database_of_companion(real))
        return Error(fmt::format("{} belongs to the database {}, not a database of its own",
                                 shown_resolved_path(real, real, location),
                                 shown_resolved_path(*owner, real, location)));
    return {};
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
    std::optional<FileId> made_id;
    if (!exists) {
        // Judged before anything is made: a refused start leaves nothing behind.
        std::error_code ec;
        const fs::path made = fs::weakly_canonical(link_destination(loc.path), ec);
        if (!ec) TW_TRY(refuse_companion(location, made));
        TW_ASSIGN_OR_RETURN(made_id, create_new_database(loc));
    }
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
    if (ec) real = loc.path;
    DatabaseFile file{std::move(fd), location, loc.path, real, FileId{st.st_dev, st.st_ino}};
    // Made by this start only when it is the very file the create made: one swapped in meanwhile
    // is someone's.
    file.created = made_id && *made_id == file.id;
    file.holds_database = holds_database(file.fd.get());
    TW_TRY(refuse_companion(location, real));
    return std::optional<DatabaseFile>(std::move(file));
}

void discard_new_database(const DatabaseFile& file) {
    if (!file.created) return;
    // Its state now, from its own descriptor; removed through a step that never takes a newer
    // file at the path.
    struct stat st {};
    if (::fstat(file.fd.get(), &st) == 0) (void)remove_if_same_file(file.real_path, st);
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
        if (!exists) {
            TW_ASSIGN_OR_RETURN(std::optional<FileId> made, create_new_database(loc));
            (void)made;
        }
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
