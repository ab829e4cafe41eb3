#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include "database/db_test_util.h"
#include "util/app_dirs.h"

namespace tw::db {
namespace {

using namespace std::chrono_literals;
using test::CacheDirScope;

std::string journal_mode(const DbPool& pool) {
    return (*pool.acquire().value())
        .fetch_one<std::string>("PRAGMA journal_mode", {},
                                [](const Row& r) { return r.text("journal_mode"); })
        .value();
}

TEST(DatabasePath, DefaultsToTheCacheDirectoryWhichIsCreated) {
    CacheDirScope scope;
    env::set("TW_APP_CACHE_DIR", (scope.dir() / "a/b/c").string());
    auto path = get_database_path();
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(*path, (scope.dir() / "a/b/c/twinscope.sqlite3").string());
    EXPECT_TRUE(std::filesystem::is_directory(scope.dir() / "a/b/c"));
}

TEST(DatabasePath, OnlyTheInvalidBytesOfTheCacheDirectoryAreReplaced) {
    CacheDirScope scope;
    env::unset("TW_APP_CACHE_DIR");
    test::ScopedEnv xdg("XDG_CACHE_HOME", (scope.dir() / "caf\xC3\xA9\xFF").string());
    auto path = get_database_path();
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(
        *path,
        (scope.dir() / "caf\xC3\xA9\xEF\xBF\xBD" / kAppIdentifier / "twinscope.sqlite3").string());
}

TEST(DatabasePath, DatabaseUrlIsTakenUnchangedUnlessNotUtf8) {
    CacheDirScope scope;
    env::set("DATABASE_URL", "/no/such/folder/x.db");
    EXPECT_EQ(get_database_path().value(), "/no/such/folder/x.db");
    EXPECT_TRUE(std::filesystem::is_directory(scope.cache()));  // still created
    auto pool = create_sqlite_pool(test::fast_pool_options());
    ASSERT_FALSE(pool.ok());
    EXPECT_FALSE(is_busy_error(pool.error()));

    env::set("DATABASE_URL", "bad\xff.db");
    EXPECT_EQ(get_database_path().value(), scope.db_file().string());
}

TEST(DatabaseLocation, ParsesPrefixesAndOptions) {
    struct Case {
        std::string location;
        std::string path;
        bool in_memory;
    };
    for (const Case& c : std::vector<Case>{{"/tmp/a.db", "/tmp/a.db", false},
                                           {"sqlite:///tmp/a.db", "/tmp/a.db", false},
                                           {"sqlite:a.db?mode=ro", "a.db", false},
                                           {"sqlite::memory:", ":memory:", true},
                                           {"x.db?mode=memory&cache=shared", "x.db", true},
                                           // A "?" in a password is no query.
                                           {"sqlite://me:p?w@/db?mode=ro", "me:p?w@/db", false}}) {
        auto loc = parse_location(c.location);
        ASSERT_TRUE(loc.ok()) << c.location << ": " << loc.error().message();
        EXPECT_EQ(loc->path, c.path) << c.location;
        EXPECT_EQ(loc->in_memory, c.in_memory) << c.location;
    }
    for (const char* bad : {"sqlite://", "a.db?journal=none", "a.db?mode=fast"})
        EXPECT_FALSE(parse_location(bad).ok()) << bad;
}

TEST(DatabaseLocation, IsShownWithoutItsPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgres://app:secret@localhost:5432/app", "postgres://app:***@localhost:5432/app"},
        {"postgres://app:p@ss@db/app?sslmode=off", "postgres://app:***@db/app?sslmode=off"},
        {"postgres://db/app?user=app&password=secret&x=1",
         "postgres://db/app?user=app&password=***&x=1"},
        {"postgres://app@db/app", "postgres://app@db/app"},
        {"sqlite:///home/u/a:b@c.db", "sqlite:///home/u/a:b@c.db"},
        {"sqlite:me:secret@/db", "sqlite:me:***@/db"},
        {"sqlite:/home/u/a:b@c.db", "sqlite:/home/u/a:b@c.db"},
        {"sqlite::memory:", "sqlite::memory:"},
        {"sqlite:db?mode=rw;password=secret", "sqlite:db?mode=rw;password=***"},
        {"/tmp/my-password=x/a.db", "/tmp/my-password=x/a.db"},
        {"host=db password=secret dbname=app", "host=db password=*** dbname=app"},
        {"password='my secret' host=db", "password='***' host=db"},
        {"postgres://u:a/b?c#d@e@h/db", "postgres://u:***@h/db"},
        {"Server=h;Password=a b", "Server=h;Password=***"},
        {"host=h PWD = \"a \\\" b\" x=1", "host=h PWD = \"***\" x=1"},
        {"host=h password='it''s' x=1", "host=h password='***' x=1"},
    };
    for (auto [location, shown] : cases) EXPECT_EQ(shown_location(location), shown) << location;
    // The paths made from a location repeat its password wherever they name it.
    const struct {
        const char* path;
        const char* location;
        const char* shown;
    } paths[] = {
        {"me:secret@/db", "sqlite://me:secret@/db", "me:***@/db"},
        {"me:secret@/db", "sqlite:me:secret@/db", "me:***@/db"},
        {"/w/me:secret@/db.sqlite3.lock", "sqlite://me:secret@/db", "/w/me:***@/db.sqlite3.lock"},
        {"/w/host=db password=secret x", "host=db password=secret x", "/w/host=db password=*** x"},
        {"/home/u/a:b@c.db", "sqlite:///home/u/a:b@c.db", "/home/u/a:b@c.db"},
    };
    for (const auto& p : paths) EXPECT_EQ(shown_path(p.path, p.location), p.shown) << p.path;
    auto bad = parse_location("sqlite://u:secret@h/a.db?password=secret");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().find("secret"), std::string::npos) << bad.error().message();
}

// The lock of the one running copy lies on the file: every path that leads to it, a symbolic or
// a hard link, meets it, while SQLite in the same process goes on using the file.
TEST(DatabaseFile, OneLockPerFileWhateverPathLeadsToIt) {
    CacheDirScope scope;
    namespace fs = std::filesystem;
    const fs::path file = scope.dir() / "a.sqlite3";
    env::set("DATABASE_URL", file.string());
    auto first = open_database_file();
    ASSERT_TRUE(first.ok() && *first) << first.error().message();
    EXPECT_EQ(journal_mode(create_sqlite_pool(test::fast_pool_options()).value()), "wal");
    ASSERT_TRUE(lock_database_file((*first)->fd.get()).value());

    fs::create_symlink(file, scope.dir() / "sym.sqlite3");
    fs::create_hard_link(file, scope.dir() / "hard.sqlite3");
    for (const char* name : {"a.sqlite3", "sym.sqlite3", "hard.sqlite3"}) {
        env::set("DATABASE_URL", "sqlite://" + (scope.dir() / name).string());
        auto other = open_database_file();
        ASSERT_TRUE(other.ok() && *other) << name;
        EXPECT_FALSE(lock_database_file((*other)->fd.get()).value()) << name;
    }
    env::set("DATABASE_URL", file.string());
    auto pool = create_sqlite_pool(test::fast_pool_options());
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    ASSERT_TRUE(run_migrations(*pool).ok());
    pool->close();

    first->reset();  // the lock goes with the descriptor
    env::set("DATABASE_URL", (scope.dir() / "hard.sqlite3").string());
    auto next = open_database_file();
    ASSERT_TRUE(next.ok() && *next);
    EXPECT_TRUE(lock_database_file((*next)->fd.get()).value());
    EXPECT_EQ((*next)->real_path, scope.dir() / "hard.sqlite3");

    env::set("DATABASE_URL", "sqlite::memory:");
    EXPECT_FALSE(open_database_file().value());
}

TEST(DatabaseFile, AnythingButARegularFileIsRefusedAndLeftAlone) {
    CacheDirScope scope;
    namespace fs = std::filesystem;
    const fs::path fifo = scope.dir() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", scope.dir() / "null");
    fs::create_directories(scope.dir() / "folder");
    const std::pair<const char*, const char*> cases[] = {
        {"fifo", "a FIFO"}, {"null", "a character device"}, {"folder", "a folder"}};
    for (auto [name, kind] : cases) {
        env::set("DATABASE_URL", (scope.dir() / name).string());
        auto opened = open_database_file();
        ASSERT_FALSE(opened.ok()) << name;
        EXPECT_EQ(opened.error().message(),
                  (scope.dir() / name).string() + " is not a regular file: it is " + kind);
        EXPECT_EQ(db_fault(opened.error()), DbFault::NotRegular);
        auto pool = create_sqlite_pool(test::fast_pool_options());
        ASSERT_FALSE(pool.ok()) << name;
        EXPECT_EQ(db_fault(pool.error()), DbFault::NotRegular) << name;
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::read_symlink(scope.dir() / "null"), "/dev/null");
}

TEST(CreatePool, CreatesTheFileInWalModeButKeepsAnExistingFilesMode) {
    {
        CacheDirScope scope;
        auto pool = create_sqlite_pool(test::fast_pool_options());
        ASSERT_TRUE(pool.ok()) << pool.error().message();
        EXPECT_TRUE(std::filesystem::exists(scope.db_file()));
        EXPECT_EQ(journal_mode(*pool), "wal");
        EXPECT_EQ(pool->size(), 1u);  // the first connection proved the file, then went idle
    }
    {
        CacheDirScope scope;
        std::filesystem::create_directories(scope.cache());
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(scope.db_file().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
        auto pool = create_sqlite_pool(test::fast_pool_options());
        ASSERT_TRUE(pool.ok());
        EXPECT_EQ(journal_mode(*pool), "delete");
    }
}

TEST(CreatePool, AFileThatIsNotADatabaseFailsAsBrokenNotBusy) {
    CacheDirScope scope;
    test::write_file(scope.db_file(), std::string(4096, 'x'));
    auto pool = create_sqlite_pool(test::fast_pool_options());
    Status st = pool.ok() ? run_migrations(*pool) : Status(pool.error());
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(is_busy_error(st.error())) << st.error().message();
}

TEST(DropDatabase, ClosesThePoolAndDeletesTheFileWithItsCompanions) {
    CacheDirScope scope;
    auto pool = create_sqlite_pool(test::fast_pool_options());
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(run_migrations(*pool).ok());
    {
        auto c = pool->acquire();  // keep WAL files alive: write something
        ASSERT_TRUE((*c.value()).execute("DELETE FROM projects").ok());
    }
    ASSERT_TRUE(std::filesystem::exists(scope.db_file().string() + "-wal"));
    auto st = drop_database(&*pool, 0ms);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(pool->is_closed());
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(scope.db_file().string() + suffix)) << suffix;

    // A new pool on the same place starts from an empty database.
    auto fresh = create_sqlite_pool(test::fast_pool_options());
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(run_migrations(*fresh).ok());
}

TEST(DropDatabase, WaitsEvenWithoutAPoolAndFailsOnAMissingFile) {
    CacheDirScope scope;
    auto start = std::chrono::steady_clock::now();
    auto st = drop_database(nullptr, 30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("No such file or directory"), std::string::npos)
        << st.error().message();

    env::set("DATABASE_URL", "sqlite::memory:");
    EXPECT_TRUE(drop_database(nullptr, 0ms).ok());
}

}  // namespace
}  // namespace tw::db
