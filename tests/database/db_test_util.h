// A database in a temporary application cache directory, for the data-store tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "database/database.h"
#include "database/migrations.h"
#include "test_support.h"
#include "util/env.h"

namespace tw::test {

// Points the application cache directory at a fresh temporary folder for the test's lifetime.
class CacheDirScope {
  public:
    CacheDirScope() {
        env::set("TW_APP_CACHE_DIR", (dir_ / "cache").string());
        env::unset("DATABASE_URL");
    }
    ~CacheDirScope() {
        env::unset("TW_APP_CACHE_DIR");
        env::unset("DATABASE_URL");
    }
    std::filesystem::path cache() const { return dir_ / "cache"; }
    std::filesystem::path db_file() const { return cache() / "twinscope.sqlite3"; }
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
};

inline db::PoolOptions fast_pool_options() {
    db::PoolOptions o;
    o.acquire_timeout = std::chrono::milliseconds(2000);
    o.busy_timeout = std::chrono::milliseconds(200);
    return o;
}

// A migrated database file and its pool.
class MigratedDb : public ::testing::Test {
  protected:
    void SetUp() override {
        auto pool = db::create_sqlite_pool(fast_pool_options());
        ASSERT_TRUE(pool.ok()) << pool.error().long_form();
        pool_.emplace(std::move(pool).value());
        auto st = db::run_migrations(*pool_);
        ASSERT_TRUE(st.ok()) << st.error().long_form();
    }

    // Runs one statement that must succeed.
    void exec(const std::string& sql, const db::Params& params = {}) {
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn.ok()) << conn.error().message();
        auto r = (*conn.value()).execute(sql, params);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
    }
    int64_t count(const std::string& table) {
        auto conn = pool_->acquire();
        auto n = (*conn.value())
                     .fetch_one<int64_t>("SELECT COUNT(*) AS n FROM " + table, {},
                                         [](const db::Row& r) { return r.i64("n"); });
        return n.ok() ? *n : -1;
    }

    CacheDirScope scope_;
    std::optional<db::DbPool> pool_;
};

}  // namespace tw::test
