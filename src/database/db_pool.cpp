#include "database/db_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/log.h"

namespace tw::db {

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "twinscope::database::db_pool";
// SQLite's own automatic checkpoint threshold, in pages of the log.
constexpr int kCheckpointFrames = 1000;

// Replaces SQLite's automatic checkpoint, which writes the database file: the same checkpoint,
// made between the note's marks. Otherwise the note follows changes another process made.
int on_commit(void* owner, sqlite3* db, const char* schema, int frames) {
    auto* note = static_cast<WalOwner*>(owner);
    if (frames < kCheckpointFrames) {
        note->refresh();
        return SQLITE_OK;
    }
    note->begin_write();
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    note->end_write();
    return SQLITE_OK;
}

struct Idle {
    std::unique_ptr<Connection> conn;
    SteadyClock::time_point created;
    SteadyClock::time_point since;
};

// A caller waiting for a connection. The releaser hands it a connection, or a permit to open
// one when the released connection was dropped, so waiters are served strictly in order.
struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;
    SteadyClock::time_point created;
    bool permit = false;
    bool closed = false;
    bool served() const { return conn || permit || closed; }
};

}  // namespace

struct PoolState {
    ConnectOptions connect;
    PoolOptions options;
    std::mutex mu;
    std::condition_variable drained;
    std::deque<Idle> idle;  // most recently returned at the back
    std::deque<Waiter*> waiters;
    size_t open = 0;  // lent, idle or being opened
    bool closed = false;
    std::atomic<bool> said_not_held{false};  // the last opening found the path leading elsewhere

    // Every connection of the pool closes here. A close may write the database file (the last
    // one writes the log back and removes it and the "-shm" by name): the note marks it. One
    // whose held file has left its path leaves the names alone, which may be another file's now.
    void drop(std::unique_ptr<Connection> conn) {
        if (!conn) return;
        const std::optional<HeldFile>& held = options.held_file;
        if (!held) return;
        if (file_id_at(held->path) != held->id) return conn->keep_companions_on_close();
        WalOwner* owner = held->owner.get();
        if (owner) owner->begin_write();
        conn.reset();
        if (owner) owner->end_write();
    }

    // Connections taken out under `mu`, closed once it is let go: declared before the lock.
    struct Doomed {
        PoolState& state;
        std::vector<std::unique_ptr<Connection>> conns;
        ~Doomed() {
            for (auto& conn : conns) state.drop(std::move(conn));
        }
    };

    bool expired(SteadyClock::time_point created, SteadyClock::time_point since,
                 SteadyClock::time_point now) const {
        return now - created >= options.max_lifetime || now - since >= options.idle_timeout;
    }

    // Called with `mu` held when a connection slot becomes free.
    void slot_freed() {
        --open;
        if (!closed && !waiters.empty()) {
            Waiter* w = waiters.front();
            waiters.pop_front();
            w->permit = true;
            ++open;
            w->cv.notify_one();
        }
        drained.notify_all();
    }

    void give_back(std::unique_ptr<Connection> conn, SteadyClock::time_point created) {
        // A connection returned inside a transaction is rolled back before anyone else sees it.
        if (conn && !conn->autocommit()) (void)conn->execute_script("ROLLBACK");
        std::unique_lock lock(mu);
        auto now = SteadyClock::now();
        if (closed || !conn || !conn->autocommit() || now - created >= options.max_lifetime) {
            // Closed before its slot is free: a pool that closes waits for it.
            lock.unlock();
            drop(std::move(conn));
            lock.lock();
            slot_freed();
            return;
        }
        if (!waiters.empty()) {
            Waiter* w = waiters.front();
            waiters.pop_front();
            w->conn = std::move(conn);
            w->created = created;
            w->cv.notify_one();
            return;
        }
        idle.push_back({std::move(conn), created, now});
    }

    Result<PooledConnection> open_new(const std::shared_ptr<PoolState>& self) {
        auto created = SteadyClock::now();
        ConnectOptions co = connect;
        co.busy_timeout_ms = static_cast<int>(options.busy_timeout.count());
        co.statement_cache = options.statement_cache;
        // Looked at before opening too: opening may create a file where the held one was.
        const std::optional<HeldFile>& held = options.held_file;
        if (held && file_id_at(held->path) != held->id) return not_held();
        auto conn = Connection::open(co);
        if (!conn.ok()) {
            std::lock_guard lock(mu);
            slot_freed();
            return std::move(conn).error();
        }
        if (held && (*conn)->file_id() != held->id) {
            (*conn)->keep_companions_on_close();  // they belong to the file now there
            return not_held();
        }
        if (held && held->owner) sqlite3_wal_hook((*conn)->handle(), on_commit, held->owner.get());
        said_not_held = false;
        return PooledConnection(self, std::move(conn).value(), created);
    }

    // Another copy may hold the file the path leads to now: nothing is opened on it, and the
    // slot is given back.
    Error not_held() {
        std::string text = fmt::format(
            "the database file {} is no longer the file this copy holds (it was moved or replaced "
            "while the program ran); this copy stops using the database rather than share the file "
            "now there with another copy: start the program again to use it",
            options.held_file->shown);
        {
            std::lock_guard lock(mu);
            slot_freed();
        }
        if (!said_not_held.exchange(true)) TW_LOG_ERROR(kTarget, "{}", text);
        return Error(text);
    }
};

PooledConnection::~PooledConnection() {
    if (pool_) pool_->give_back(std::move(conn_), created_);
}

DbPool::DbPool(ConnectOptions connect, PoolOptions options)
    : state_(std::make_shared<PoolState>()) {
    state_->connect = std::move(connect);
    state_->options = options;
}

Result<PooledConnection> DbPool::acquire() const {
    PoolState& s = *state_;
    PoolState::Doomed doomed{s, {}};
    std::unique_lock lock(s.mu);
    if (s.closed) return Error(kPoolClosed);
    auto now = SteadyClock::now();
    // Idle connections past their idle time or lifetime are closed rather than lent.
    for (auto it = s.idle.begin(); it != s.idle.end();) {
        if (s.expired(it->created, it->since, now)) {
            doomed.conns.push_back(std::move(it->conn));
            it = s.idle.erase(it);
            --s.open;
        } else {
            ++it;
        }
    }
    if (s.waiters.empty()) {
        while (!s.idle.empty()) {
            Idle idle = std::move(s.idle.back());
            s.idle.pop_back();
            if (idle.conn->still_on_its_file())
                return PooledConnection(state_, std::move(idle.conn), idle.created);
            doomed.conns.push_back(std::move(idle.conn));
            --s.open;  // a broken connection is closed; its slot opens a new one below
        }
        if (s.open < s.options.max_connections) {
            ++s.open;
            lock.unlock();
            return s.open_new(state_);
        }
    }
    Waiter w;
    s.waiters.push_back(&w);
    auto deadline = now + s.options.acquire_timeout;
    if (!w.cv.wait_until(lock, deadline, [&] { return w.served(); })) {
        std::erase(s.waiters, &w);
        return Error(kPoolTimedOut);
    }
    if (w.closed) return Error(kPoolClosed);
    lock.unlock();
    if (w.conn && w.conn->still_on_its_file())
        return PooledConnection(state_, std::move(w.conn), w.created);
    s.drop(std::move(w.conn));  // a broken one hands its slot to a new connection
    return s.open_new(state_);
}

void DbPool::close() const {
    (void)close_within(std::chrono::milliseconds::max());
}

bool DbPool::close_within(std::chrono::milliseconds within) const {
    PoolState& s = *state_;
    std::deque<Idle> idle;
    {
        std::lock_guard lock(s.mu);
        if (!s.closed) {
            s.closed = true;
            idle.swap(s.idle);
            for (Waiter* w : s.waiters) {
                w->closed = true;
                w->cv.notify_one();
            }
            s.waiters.clear();
        }
    }
    // Closed without the lock: the last close writes the log back into the file.
    for (Idle& i : idle) s.drop(std::move(i.conn));
    std::unique_lock lock(s.mu);
    s.open -= idle.size();
    auto drained = [&] { return s.open == 0; };
    if (within == std::chrono::milliseconds::max()) {
        s.drained.wait(lock, drained);
        return true;
    }
    return s.drained.wait_for(lock, within, drained);
}

bool DbPool::is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
}

size_t DbPool::size() const {
    std::lock_guard lock(state_->mu);
    return state_->open;
}

size_t DbPool::waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
}

const PoolOptions& DbPool::options() const {
    return state_->options;
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(const DbPool& pool) {
    TW_ASSIGN_OR_RETURN(PooledConnection conn, pool.acquire());
    // IMMEDIATE takes the write lock up front: a deferred transaction that reads and then writes
    // can fail with a busy error that the busy time-out does not retry.
    TW_TRY(conn->execute_script("BEGIN IMMEDIATE"));
    return Transaction(std::move(conn));
}

Transaction::~Transaction() {
    if (open_) (void)rollback();
}

Status Transaction::commit() {
    if (!open_) return Error("transaction already ended");
    TW_TRY(connection().execute_script("COMMIT"));
    open_ = false;
    return {};
}

Status Transaction::rollback() {
    if (!open_) return {};
    open_ = false;
    return connection().execute_script("ROLLBACK");
}

// ---- errors ----

bool is_busy_error(const Error& error) {
    static constexpr std::string_view kBusyTexts[] = {"database is locked",
                                                      "database table is locked",
                                                      "database schema is locked", kPoolTimedOut};
    for (const std::string& text : error.chain())
        for (std::string_view busy : kBusyTexts)
            if (std::string_view(text).ends_with(busy)) return true;
    return false;
}

}  // namespace tw::db
