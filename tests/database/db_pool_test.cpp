#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "database/db_test_util.h"

namespace tw::db {
namespace {

using namespace std::chrono_literals;
using test::CacheDirScope;

DbPool file_pool(const CacheDirScope& scope, PoolOptions options) {
    std::filesystem::create_directories(scope.cache());
    ConnectOptions co;
    co.path = scope.db_file().string();
    return DbPool(co, options);
}

void wait_for_waiters(const DbPool& pool, size_t n) {
    for (int i = 0; i < 2000 && pool.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pool.waiting(), n);
}

// The one integer `sql` answers in `column`, or -1 when it fails.
int64_t scalar(Connection& c, const std::string& sql, const std::string& column) {
    auto v = c.fetch_one<int64_t>(sql, {}, [&](const Row& r) { return r.i64(column); });
    return v.ok() ? *v : -1;
}

int64_t pragma(Connection& c, const std::string& name, const std::string& column) {
    return scalar(c, "PRAGMA " + name, column);
}

TEST(DbPool, CapsAtTenConnectionsAndTimesOutTheEleventh) {
    CacheDirScope scope;
    PoolOptions o;
    o.acquire_timeout = 150ms;
    DbPool pool = file_pool(scope, o);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 10; ++i) {
        auto c = pool.acquire();
        ASSERT_TRUE(c.ok()) << c.error().message();
        held.push_back(std::move(c).value());
    }
    EXPECT_EQ(pool.size(), 10u);
    auto start = std::chrono::steady_clock::now();
    auto eleventh = pool.acquire();
    ASSERT_FALSE(eleventh.ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(eleventh.error().message(), kPoolTimedOut);
    EXPECT_TRUE(is_busy_error(eleventh.error()));
    EXPECT_EQ(pool.size(), 10u);
    EXPECT_EQ(pool.waiting(), 0u);

    // A connection given back in time serves the waiter instead.
    auto waiter = std::async(std::launch::async, [&] { return pool.acquire().ok(); });
    wait_for_waiters(pool, 1);
    held.pop_back();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(pool.size(), 10u);
}

TEST(DbPool, ServesWaitersInArrivalOrder) {
    CacheDirScope scope;
    PoolOptions o;
    o.max_connections = 1;
    o.acquire_timeout = 5s;
    DbPool pool = file_pool(scope, o);
    auto first = pool.acquire();
    ASSERT_TRUE(first.ok());
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto c = pool.acquire();
            ASSERT_TRUE(c.ok());
            std::lock_guard lock(mu);
            order.push_back(i);
        });
        wait_for_waiters(pool, i + 1);  // each arrives strictly after the one before
    }
    { auto released = std::move(first).value(); }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(pool.size(), 1u);
}

TEST(DbPool, EveryConnectionHasForeignKeysAndTheBusyTimeOut) {
    CacheDirScope scope;
    PoolOptions o;
    DbPool pool = file_pool(scope, o);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::move(pool.acquire()).value());
        EXPECT_EQ(pragma(*held.back(), "foreign_keys", "foreign_keys"), 1);
        EXPECT_EQ(pragma(*held.back(), "busy_timeout", "timeout"), 5000);
    }
}

TEST(DbPool, LockedDatabaseIsABusyErrorAfterTheBusyTimeOut) {
    CacheDirScope scope;
    PoolOptions o;
    o.busy_timeout = 100ms;
    DbPool pool = file_pool(scope, o);
    ASSERT_TRUE((*pool.acquire().value()).execute_script("CREATE TABLE t (x)").ok());
    auto tx = Transaction::begin(pool);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES (1)").ok());
    auto other = pool.acquire();
    auto write = (*other.value()).execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), "database is locked");
    EXPECT_TRUE(is_busy_error(write.error()));
    EXPECT_TRUE(is_busy_error(Error("database is locked").context("while executing migrations")));
    EXPECT_FALSE(is_busy_error(Error("file is not a database")));
}

TEST(DbPool, TransactionsCommitOrRollBack) {
    CacheDirScope scope;
    DbPool pool = file_pool(scope, {});
    ASSERT_TRUE((*pool.acquire().value()).execute_script("CREATE TABLE t (x)").ok());
    auto rows = [&] {
        return (*pool.acquire().value())
            .fetch_one<int64_t>("SELECT COUNT(*) AS n FROM t", {},
                                [](const Row& r) { return r.i64("n"); })
            .value();
    };
    {
        auto tx = Transaction::begin(pool);
        ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES (1)").ok());
    }  // dropped without commit
    EXPECT_EQ(rows(), 0);
    {
        auto tx = Transaction::begin(pool);
        ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES (1)").ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    EXPECT_EQ(rows(), 1);
    {
        // A connection given back with a transaction open is rolled back before reuse.
        auto c = pool.acquire();
        ASSERT_TRUE((*c.value()).execute_script("BEGIN; INSERT INTO t VALUES (2);").ok());
    }
    EXPECT_EQ(rows(), 1);
}

TEST(DbPool, CloseWaitsForLentConnectionsAndRefusesNewOnes) {
    CacheDirScope scope;
    PoolOptions o;
    o.acquire_timeout = 5s;
    o.max_connections = 1;
    DbPool pool = file_pool(scope, o);
    auto lent = std::make_unique<PooledConnection>(std::move(pool.acquire()).value());
    auto waiter = std::async(std::launch::async, [&] { return pool.acquire(); });
    wait_for_waiters(pool, 1);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        pool.close();
        closed = true;
    });
    auto refused = waiter.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kPoolClosed);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed);  // still lent
    lent.reset();
    closer.join();
    EXPECT_TRUE(pool.is_closed());
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.acquire().error().message(), kPoolClosed);
}

// An ending waits for a call under way only so long; the connection it keeps is closed when it
// comes back, and the last close writes the log back into the file and removes it.
TEST(DbPool, CloseWithinABoundLeavesAStuckCallAndClosesItsConnectionLater) {
    CacheDirScope scope;
    DbPool pool = file_pool(scope, {});
    {
        auto c = pool.acquire();
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE((*c)->execute_script("PRAGMA journal_mode=WAL; CREATE TABLE t (x);").ok());
    }
    auto idle = std::move(pool.acquire()).value();
    auto lent = std::make_unique<PooledConnection>(std::move(pool.acquire()).value());
    ASSERT_TRUE((*lent)->execute_script("INSERT INTO t VALUES (1)").ok());
    { auto drop_idle = std::move(idle); }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.close_within(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(pool.size(), 1u);  // the idle one is closed, the lent one still out
    const std::string wal = scope.db_file().string() + "-wal";
    EXPECT_TRUE(std::filesystem::exists(wal));
    lent.reset();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(wal));
    EXPECT_TRUE(pool.close_within(0ms));
}

TEST(DbPool, IdleAndOldConnectionsAreReplaced) {
    CacheDirScope scope;
    PoolOptions o;
    o.idle_timeout = 1ms;
    DbPool pool = file_pool(scope, o);
    {
        auto c = pool.acquire();
        ASSERT_TRUE((*c.value()).execute_script("CREATE TEMP TABLE marker (x)").ok());
    }
    std::this_thread::sleep_for(5ms);
    auto c = pool.acquire();
    // A new connection does not see the old one's temporary table.
    EXPECT_FALSE((*c.value()).execute("SELECT * FROM marker").ok());
    EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace tw::db

namespace tw::db {
namespace {

// Puts a fresh database holding `marker` (one row: `value`) in place of the pool's file, as a
// reset or a restored backup does.
void replace_database_file(const CacheDirScope& scope, int value) {
    const std::string fresh = scope.db_file().string() + ".fresh";
    {
        ConnectOptions co;
        co.path = fresh;
        auto c = Connection::open(co).value();
        ASSERT_TRUE(c->execute_script("CREATE TABLE marker (v INTEGER)").ok());
        ASSERT_TRUE(c->execute("INSERT INTO marker VALUES (?)", {value}).ok());
    }
    std::filesystem::rename(fresh, scope.db_file());
}

int64_t marker(Connection& c) {
    return scalar(c, "SELECT v FROM marker", "v");
}

// A connection still bound to a database file that was replaced would read the old file and fail
// to write: the pool checks before lending and opens a new one in its place.
TEST(DbPool, ConnectionsToAReplacedFileAreNotLent) {
    CacheDirScope scope;
    PoolOptions o;
    o.acquire_timeout = 5s;
    DbPool pool = file_pool(scope, o);
    ASSERT_TRUE(pool.acquire().value()->execute_script("CREATE TABLE old (v INTEGER)").ok());
    ASSERT_EQ(pool.size(), 1u);  // idle

    replace_database_file(scope, 1);
    {
        auto lent = pool.acquire();
        ASSERT_TRUE(lent.ok()) << lent.error().message();
        EXPECT_EQ(marker(**lent), 1);
        EXPECT_TRUE((*lent)->execute("INSERT INTO marker VALUES (?)", {2}).ok());
        EXPECT_EQ(pool.size(), 1u);
    }

    // The same for a connection handed straight to a waiting caller.
    o.max_connections = 1;
    DbPool single = file_pool(scope, o);
    auto held = single.acquire().value();
    auto waiter = std::async(std::launch::async, [&] {
        auto lent = single.acquire();
        return lent.ok() ? marker(**lent) : -2;
    });
    wait_for_waiters(single, 1);
    replace_database_file(scope, 3);
    { auto released = std::move(held); }
    EXPECT_EQ(waiter.get(), 3);
    EXPECT_EQ(single.size(), 1u);
}

// A pool that keeps to the file whose lock the copy holds opens nothing on a file put in its
// place (another copy may hold that one), nor creates one where the held file is gone; it opens
// the held file again once the path leads back to it.
TEST(DbPool, APoolThatKeepsToItsHeldFileOpensNoOtherFile) {
    CacheDirScope scope;
    namespace fs = std::filesystem;
    PoolOptions o;
    o.acquire_timeout = 5s;
    fs::create_directories(scope.cache());
    ASSERT_TRUE(Connection::open({scope.db_file().string()})
                    .value()
                    ->execute_script("CREATE TABLE held (v INTEGER)")
                    .ok());
    o.held_file = HeldFile{scope.db_file().string(), *file_id_at(scope.db_file().string()),
                           "the-file", nullptr};
    DbPool pool = file_pool(scope, o);
    ASSERT_TRUE(pool.acquire().ok());

    const fs::path aside = scope.db_file().string() + ".aside";
    fs::rename(scope.db_file(), aside);
    auto gone = pool.acquire();
    ASSERT_FALSE(gone.ok());
    EXPECT_FALSE(fs::exists(scope.db_file()));
    replace_database_file(scope, 1);
    auto replaced = pool.acquire();
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message().rfind("the database file the-file is no longer the file "
                                               "this copy holds",
                                               0),
              0u)
        << replaced.error().message();
    EXPECT_EQ(pool.size(), 0u);

    fs::rename(aside, scope.db_file());
    auto back = pool.acquire();
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE((*back)->execute("INSERT INTO held VALUES (1)").ok());
}

TEST(DbPool, ManyThreadsShareFewConnectionsWithoutLosingWrites) {
    test::CacheDirScope scope;
    PoolOptions o;
    o.max_connections = 3;
    auto pool = create_sqlite_pool(o);  // WAL, as the program runs it
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE((*pool->acquire().value()).execute_script("CREATE TABLE t (x)").ok());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 25; ++k) {
                Executor ex(*pool);
                auto r = ex.run(
                    [&](Connection& c) { return c.execute("INSERT INTO t VALUES (?)", {i}); });
                if (!r.ok()) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(pool->size(), 3u);
    auto n = (*pool->acquire().value())
                 .fetch_one<int64_t>("SELECT COUNT(*) AS n FROM t", {},
                                     [](const Row& r) { return r.i64("n"); });
    EXPECT_EQ(n.value(), 300);
}

}  // namespace
}  // namespace tw::db
