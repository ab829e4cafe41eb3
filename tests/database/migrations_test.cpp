/*
 * Runs the embedded migration scripts against a temporary database file and checks the schema, the
 * surviving rows and the history table they leave. Tests bring the file to a chosen version,
 * insert rows or alter the history through a connection the fixture keeps, run the migrations
 * again and query the outcome. The pool and that one borrowed connection are shared state, and the
 * connection goes back to the pool before each migration run. One test needs no database and
 * checks only the scripts and their checksums.
 */
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "database/db_test_util.h"

namespace tw::db {
namespace {

using test::CacheDirScope;

struct HistoryRow {
    int64_t version;
    bool success;
    int64_t execution_time;
};

// SetUp only opens the pool. No migration has run when a test body starts, so each test picks the
// version at which it adds its rows.
class Migrations : public ::testing::Test {
  protected:
    void SetUp() override {
        auto pool = create_sqlite_pool(test::fast_pool_options());
        ASSERT_TRUE(pool.ok()) << pool.error().message();
        pool_.emplace(std::move(pool).value());
    }
    // Borrows a connection on first use and keeps it for later calls. A reference obtained here
    // must not be used after release(), migrate() or migrate_to(), since each of them gives the
    // connection back.
    Connection& conn() {
        if (!conn_) conn_.emplace(std::move(pool_->acquire()).value());
        return **conn_;
    }
    void release() { conn_.reset(); }
    void exec(const std::string& sql) {
        auto st = conn().execute_script(sql);
        ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
    }
    // The query must name its result column v. A failed query gives -1, which no COUNT(*) can
    // return, so an error never passes for a count of 0.
    int64_t scalar(const std::string& sql) {
        return conn()
            .fetch_one<int64_t>(sql, {}, [](const Row& r) { return r.i64("v"); })
            .value_or(-1);
    }
    // Ordered by version, so with no gaps the row at index i holds version i + 1.
    std::vector<HistoryRow> history() {
        return conn()
            .fetch_all<HistoryRow>(
                "SELECT version, success, execution_time FROM migration_history ORDER BY version",
                {},
                [](const Row& r) -> Result<HistoryRow> {
                    return HistoryRow{r.i64("version").value(), r.boolean("success").value(),
                                      r.i64("execution_time").value()};
                })
            .value();
    }
    // The filter drops SQLite's own tables, such as sqlite_sequence, so tests can compare the
    // exact set of tables the scripts made.
    std::set<std::string> tables() {
        auto names = conn().fetch_all<std::string>(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
            [](const Row& r) { return r.text("name"); });
        return std::set<std::string>(names->begin(), names->end());
    }
    // Applies the first `version` scripts. A count serves as a version because the scripts are
    // numbered from 1 without gaps: 6 takes indexes 0 to 5, which are versions 1 to 6. The
    // argument must lie between 0 and the number of scripts, as subspan does not check it.
    Status migrate_to(int64_t version) {
        release();
        auto all = embedded_migrations();
        return run_migrations(*pool_, all.subspan(0, static_cast<size_t>(version)));
    }
    Status migrate() {
        release();
        return run_migrations(*pool_);
    }

    // Declaration order matters: members are destroyed in reverse, so the connection returns to
    // its pool before the pool goes, and the cache directory setting outlasts both.
    CacheDirScope scope_;
    std::optional<DbPool> pool_;
    std::optional<PooledConnection> conn_;
};

TEST(MigrationScripts, AreThirteenWithSha384ChecksumsAndTheirLineEnds) {
    auto hex = [](const std::vector<uint8_t>& b) {
        std::string s;
        for (uint8_t c : b) s += fmt::format("{:02x}", c);
        return s;
    };
    // A known digest pins sha384 itself. The loop below compares checksums with the same
    // function's output and could not notice an error in it.
    EXPECT_EQ(hex(sha384("abc")),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358"
              "baeca134c825a7");
    auto all = embedded_migrations();
    ASSERT_EQ(all.size(), 13u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].version, static_cast<int64_t>(i + 1));
        EXPECT_EQ(all[i].checksum, sha384(all[i].script));
        // Line ends are part of the hashed bytes, so converting them would change a checksum and
        // make databases migrated earlier be refused as modified. Versions 4 to 6 have no line
        // break at all.
        bool one_line = all[i].version >= 4 && all[i].version <= 6;
        EXPECT_EQ(all[i].script.find('\n') == std::string::npos, one_line) << all[i].version;
        if (!one_line) {
            // The first line feed must directly follow a carriage return: in "a\r\nb" the pair
            // starts at 1 and the line feed is at 2, which is 1 + 1.
            EXPECT_EQ(all[i].script.find('\n'), all[i].script.find("\r\n") + 1) << all[i].version;
        }
    }
    EXPECT_EQ(all[0].description, "init");
    EXPECT_EQ(all[12].description, "add test table");
}

TEST_F(Migrations, BringAnEmptyFileToVersion13AndThenChangeNothing) {
    ASSERT_TRUE(migrate().ok());
    auto rows = history();
    ASSERT_EQ(rows.size(), 13u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].version, static_cast<int64_t>(i + 1));
        EXPECT_TRUE(rows[i].success);
        EXPECT_GE(rows[i].execution_time, 0);
    }
    EXPECT_EQ(tables(),
              (std::set<std::string>{"migration_history", "projects", "project_ignore_rules",
                                     "project_analysis_histories", "duplicate_code_latest",
                                     "duplicate_code_notification_history",
                                     "duplicate_code_comments", "text_store"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM pragma_table_info('duplicate_code_latest')"), 25);
    EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM pragma_table_info('projects')"), 18);
    // Marks the rows with a recognisable time. If the second run rewrote or replaced a row, the
    // mark would be lost and fewer than 13 would match.
    exec("UPDATE migration_history SET execution_time = 4242");
    ASSERT_TRUE(migrate().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM migration_history WHERE execution_time = 4242"),
              13);
}

TEST_F(Migrations, FinalSchemaDefaultsAndUniqueness) {
    ASSERT_TRUE(migrate().ok());
    exec(
        "INSERT INTO projects (created_at, updated_at, name, directory_path, encoding) "
        "VALUES ('t', 't', 'p', '/d', 'utf8')");
    EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM projects WHERE languages = 'cf,csharp' AND "
                     "original_directory_path = '' AND ssh_port = 0"),
              1);
    // The statement without its table name, so that the identical row can go into both tables. The
    // latest table must refuse it the second time, while the notification history accepts repeats.
    const std::string clone =
        " (created_at, updated_at, analyzed_at, project_id, project_analysis_history_id, tw_id, "
        "json_filepath, issue_level, pickup_point, pickup_point_level, similar_statements, "
        "similarity_score, detected_files, version) VALUES ('t','t','t',1,1,'k1','f',1,1,'l',1,"
        "0.5,'d','v')";
    exec("INSERT INTO duplicate_code_latest" + clone);
    EXPECT_FALSE(conn().execute_script("INSERT INTO duplicate_code_latest" + clone).ok());
    exec("INSERT INTO duplicate_code_notification_history" + clone);
    exec("INSERT INTO duplicate_code_notification_history" + clone);
}

TEST_F(Migrations, BringAnOlderFileWithRowsToVersion13) {
    // Stops just before version 7 so that its deletion has rows to act on. The project is inserted
    // first because the other rows refer to it as id 1.
    ASSERT_TRUE(migrate_to(6).ok());
    exec(
        "INSERT INTO projects (created_at, updated_at, name, directory_path, encoding) "
        "VALUES ('t', 't', 'old', '/old', 'utf8');"
        "INSERT INTO project_ignore_rules (created_at, updated_at, project_id, path) "
        "VALUES ('t', 't', 1, 'x');"
        "INSERT INTO project_analysis_histories (created_at, updated_at, project_id, status, "
        "log_filepath, version) VALUES ('t', 't', 1, 'analyzed', '', '1');"
        "INSERT INTO duplicate_code_comments (created_at, updated_at, project_id, tw_id, content) "
        "VALUES ('t', 't', 1, 'k', 'c');");
    ASSERT_TRUE(migrate().ok());
    EXPECT_EQ(history().size(), 13u);
    // Version 7 deletes every project and, by cascade, everything that belongs to one.
    for (const char* t : {"projects", "project_ignore_rules", "project_analysis_histories",
                          "duplicate_code_comments"})
        EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) AS v FROM {}", t)), 0) << t;
    EXPECT_FALSE(tables().contains("duplicate_codes"));
}

// The flag copy_to_local_git decides the new type: 0 becomes Git and 1 becomes NotGit.
TEST_F(Migrations, CarryProjectsOverTheTargetTypeMigrations) {
    ASSERT_TRUE(migrate_to(10).ok());
    exec(
        "INSERT INTO projects (created_at, updated_at, name, directory_path, encoding, "
        "copy_to_local_git, original_directory_path) VALUES "
        "('t', 't', 'git', '/g', 'utf8', 0, ''), ('t', 't', 'copy', '/snap', 'sjis', 1, '/src')");
    ASSERT_TRUE(migrate().ok());
    auto rows = conn()
                    .fetch_all<std::string>(
                        "SELECT name || '|' || target_type || '|' || original_directory_path || "
                        "'|' || ssh_private_key_password AS v FROM projects ORDER BY id",
                        {}, [](const Row& r) { return r.text("v"); })
                    .value();
    // Empty fields still leave their separators, hence the trailing bars. In SQL, joining with
    // NULL gives NULL, so a match also shows that the password column is not NULL.
    EXPECT_EQ(rows, (std::vector<std::string>{"git|Git||", "copy|NotGit|/src|"}));
}

// Starts at 9, not 10: the test above shows that an original path already empty at version 10
// stays empty.
TEST_F(Migrations, CopyTheDirectoryPathIntoTheOriginalOne) {
    ASSERT_TRUE(migrate_to(9).ok());
    exec(
        "INSERT INTO projects (created_at, updated_at, name, directory_path, encoding) "
        "VALUES ('t', 't', 'p', '/here', 'utf8')");
    ASSERT_TRUE(migrate().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM projects WHERE original_directory_path = '/here' "
                     "AND target_type = 'Git' AND copy_to_local_git = 0"),
              1);
}

// Each case alters the history of a file at version 6, then expects the next run to refuse before
// it applies version 7. With rows 3 and 4 both marked failed, the message names the lower one.
TEST_F(Migrations, RefuseARecordThatDoesNotMatchThisBuild) {
    struct Case {
        const char* name;
        const char* tamper;
        const char* expected;
    };
    const Case cases[] = {
        {"changed checksum", "UPDATE migration_history SET checksum = X'00' WHERE version = 5",
         "migration 5 was previously applied but has been modified"},
        {"failed row", "UPDATE migration_history SET success = FALSE WHERE version IN (3, 4)",
         "migration 3 is partially applied; remove its row from the `migration_history` table by "
         "hand"},
        {"unknown version",
         "INSERT INTO migration_history (version, description, success, checksum, "
         "execution_time) VALUES (14, 'future', TRUE, X'00', 0)",
         "migration 14 was previously applied but is missing in the resolved migrations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection goes back first, then the pool closes, and only then are the files
        // removed. The -wal and -shm files must go too, or SQLite could pair an old log with the
        // new database. SetUp then opens a fresh file at the same path.
        release();
        pool_.reset();
        std::filesystem::remove(scope_.db_file());
        std::filesystem::remove(scope_.db_file().string() + "-wal");
        std::filesystem::remove(scope_.db_file().string() + "-shm");
        SetUp();
        ASSERT_TRUE(migrate_to(6).ok());
        exec(c.tamper);
        auto st = migrate();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.expected);
        EXPECT_FALSE(is_busy_error(st.error()));
        // Nothing was applied.
        EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM migration_history WHERE version BETWEEN 7 "
                         "AND 13"),
                  0);
    }
}

// The first statement of the added script is valid and the second fails, so the absence of table
// half shows that the script's earlier work was rolled back. The 13 rows show that this rollback
// covers one script and not the whole run.
TEST_F(Migrations, AFailingScriptLeavesNothingOfItself) {
    std::vector<EmbeddedMigration> list(embedded_migrations().begin(), embedded_migrations().end());
    std::string bad = "CREATE TABLE half (x);\r\nINSERT INTO no_such_table VALUES (1);\r\n";
    list.push_back({14, "bad", bad, sha384(bad)});
    release();
    auto st = run_migrations(*pool_, list);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "while executing migrations: no such table: no_such_table");
    EXPECT_FALSE(tables().contains("half"));
    EXPECT_EQ(history().size(), 13u);  // the ones before it stay applied
}

}  // namespace
}  // namespace tw::db
