// DbPool: the process's pool of SQLite connections. Copies share one pool. At most
// `max_connections` are open; callers that find none free wait in arrival order up to the
// acquire time-out. A connection is lent RAII-style and used by one thread at a time.
// Transaction: one pooled connection with an open write transaction, rolled back unless
// committed. Executor: what every entity operation takes, a pool or a caller's connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "database/sqlite.h"
#include "database/wal_owner.h"
#include "util/result.h"

namespace tw::db {

// The text of the error of an acquire that waited out its time-out.
inline constexpr const char* kPoolTimedOut = "timed out waiting for a free database connection";
// The text of the error of an acquire on a closed pool.
inline constexpr const char* kPoolClosed = "the database pool is closed";

// The database file that this copy holds the lock of the one running copy on (see
// lock_database_file): `path` is how connections open it, `id` the file it led to then.
struct HeldFile {
    std::string path;
    FileId id;
    std::string shown;  // the path as texts name it, without a password
    // The note that ties the companions at its real path to it, kept up to date by the pool;
    // none when the file is not noted.
    std::shared_ptr<WalOwner> owner;
};

struct PoolOptions {
    size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds busy_timeout{5'000};
    size_t statement_cache = 100;
    // When set, every connection is opened on this file only: once the path leads elsewhere (the
    // file or its folder moved away, a restored copy put in its place), acquiring fails instead
    // of opening the file now there, which another copy may hold. Said once in an error record.
    std::optional<HeldFile> held_file;
};

struct PoolState;

// A connection on loan from the pool; goes back when destroyed.
class PooledConnection {
  public:
    PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) = delete;
    ~PooledConnection();

    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

  private:
    std::shared_ptr<PoolState> pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point created_;
};

class DbPool {
  public:
    // Opens nothing yet; `connect` describes every connection the pool opens.
    DbPool(ConnectOptions connect, PoolOptions options);

    Result<PooledConnection> acquire() const;
    // Stops lending, closes idle connections and waits until every lent one is back.
    void close() const;
    // As close(), but waits at most `within` for lent connections: false when some are still
    // out then (they are closed as they come back).
    bool close_within(std::chrono::milliseconds within) const;
    bool is_closed() const;
    // Connections open now (lent or idle); for tests and diagnostics.
    size_t size() const;
    // Callers waiting for a connection now.
    size_t waiting() const;
    const PoolOptions& options() const;

  private:
    std::shared_ptr<PoolState> state_;
};

class Transaction {
  public:
    // Opens a write transaction (BEGIN IMMEDIATE) on a connection of the pool.
    static Result<Transaction> begin(const DbPool& pool);
    Transaction(Transaction&& other) noexcept
        : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Connection& connection() { return **conn_; }
    Status commit();
    Status rollback();

  private:
    explicit Transaction(PooledConnection conn) : conn_(std::move(conn)), open_(true) {}
    std::optional<PooledConnection> conn_;
    bool open_ = false;
};

// Where an entity operation runs: a connection taken from the pool for this one operation, or
// the caller's own connection or transaction.
class Executor {
  public:
    Executor(const DbPool& pool) : pool_(&pool) {}
    Executor(Connection& conn) : conn_(&conn) {}
    Executor(Transaction& tx) : conn_(&tx.connection()) {}

    template <class F>
    auto run(F&& f) -> decltype(f(std::declval<Connection&>())) {
        if (conn_) return f(*conn_);
        auto lent = pool_->acquire();
        if (!lent.ok()) return std::move(lent).error();
        return f(*lent.value());
    }

  private:
    const DbPool* pool_ = nullptr;
    Connection* conn_ = nullptr;
};

// True when an error comes from contention rather than a broken database: SQLite's busy or
// locked errors, or a pool that had no free connection in time. Start-up resets a database only
// when this is false.
bool is_busy_error(const Error& error);

}  // namespace tw::db
