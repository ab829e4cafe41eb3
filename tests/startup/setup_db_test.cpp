// The database step of start-up against real SQLite files: a broken database is reset only
// after a yes (window mode) or at once (command-line mode); a busy one is never touched; rows
// left "analyzing" by an earlier process are deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "database/database.h"
#include "database/migrations.h"
#include "entities/project.h"
#include "entities/project_analysis_history.h"
#include "lib/setup.h"
#include "shell/headless_app.h"
#include "test_support.h"
#include "util/env.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// SQLite files begin with the fixed text "SQLite format 3", so 8192 bytes of 'x' can't be read as
// a database. The content is also easy to compare byte for byte when a test must show that the
// file was left alone.
const std::string kGarbage(8192, 'x');

// A database in a temporary cache folder and an application whose dialogs read `answer`.
class SetupDb : public ::testing::Test {
  protected:
    void SetUp() override {
        // A DATABASE_URL inherited from the shell would take precedence over the cache folder and
        // point a test at a database other than db_file().
        env::unset("DATABASE_URL");  // restored by database_url_
        options_.reset_settle = 0ms;
        // In the busy test the lock is held for the whole set-up, so a wait for it can only run
        // out; 100 ms keeps that short.
        options_.pool.busy_timeout = 100ms;
        options_.pool.acquire_timeout = 2000ms;
    }
    // Closes the streams of the last app_answering call. They are null if a test ended before
    // making one, or if its loop closed them itself.
    void TearDown() override {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
    }

    std::filesystem::path db_file() const { return dir_ / "twinscope.sqlite3"; }

    // Dialogs that answer `answer` when asked (as if typed on a terminal).
    std::shared_ptr<shell::HeadlessApp> app_answering(const std::string& answer) {
        // With a null buffer the C library allocates the 64 bytes and frees them at fclose; an
        // answer has to fit in them. "w+" lets the same stream be written here and read by the
        // dialogs.
        in_ = fmemopen(nullptr, 64, "w+");
        std::fputs(answer.c_str(), in_);
        // C requires a reposition between writing and reading one stream; this also puts the
        // dialogs at the first character of the answer.
        std::rewind(in_);
        out_ = std::tmpfile();
        auto app = shell::HeadlessApp::create();
        // The fixture closes both streams in TearDown, so they stay open for as long as a test
        // lets the application ask or show something. A second call overwrites in_ and out_, so a
        // test that loops closes them first.
        app->dialogs() = shell::Dialogs(in_, out_, true);
        return app;
    }
    // Reads everything shown since app_answering, from the start of the file. Reading leaves the
    // position at the end, so later messages are appended and another call returns the whole text
    // again.
    std::string dialog_output() {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
        return text;
    }

    // Highest version recorded in migration_history, read through a connection of the given pool.
    // Failures are recorded with EXPECT because the ASSERT macros can't be used in a function that
    // returns a value.
    static int64_t schema_version(const db::DbPool& pool) {
        auto conn = pool.acquire();
        EXPECT_TRUE(conn.ok());
        // Stays -1 if the query fails, a value no migrated database is expected to have.
        int64_t v = -1;
        auto q = (*conn.value())
                     .query("SELECT MAX(version) AS v FROM migration_history", {},
                            [&](const db::Row& r) -> Status {
                                TW_ASSIGN_OR_RETURN(v, r.i64("v"));
                                return {};
                            });
        EXPECT_TRUE(q.ok());
        return v;
    }

    // Declared before cache_dir_, whose initializer uses its path. Members are destroyed in
    // reverse order, so the environment is restored before the folder object goes.
    test::TempDir dir_;
    test::ScopedEnv database_url_{"DATABASE_URL"};
    test::ScopedEnv cache_dir_{"TW_APP_CACHE_DIR", dir_.str()};
    SetupDbOptions options_;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

TEST_F(SetupDb, NewDatabaseIsCreatedAtTheCurrentSchema) {
    // The "n" makes an unexpected question end in a refusal instead of a silent reset.
    auto app = app_answering("n\n");
    auto pool = setup_db(*app, false, options_);
    ASSERT_TRUE(pool.ok()) << pool.error().long_form();
    EXPECT_EQ(schema_version(*pool), db::kSchemaVersion);
    EXPECT_EQ(dialog_output(), "");  // nothing asked, nothing shown
}

TEST_F(SetupDb, WindowModeLeavesABrokenDatabaseAloneWhenTheAnswerIsNo) {
    test::write_file(db_file(), kGarbage);
    auto app = app_answering("n\n");
    auto pool = setup_db(*app, false, options_);
    ASSERT_FALSE(pool.ok());
    // rfind with position 0 matches only at the start, so this checks a prefix and leaves the
    // detail after it free.
    EXPECT_EQ(pool.error().message().rfind("failed to run migrations. ", 0), 0u)
        << pool.error().message();
    EXPECT_EQ(test::read_file(db_file()), kGarbage);
    std::string shown = dialog_output();
    EXPECT_NE(shown.find("An unexpected error occurred during DB migration. Initialize the DB?"),
              std::string::npos);
    EXPECT_NE(shown.find("Message: Quit application"), std::string::npos) << shown;
}

TEST_F(SetupDb, WindowModeResetsABrokenDatabaseAfterYes) {
    test::write_file(db_file(), kGarbage);
    auto app = app_answering("yes\n");
    auto pool = setup_db(*app, false, options_);
    ASSERT_TRUE(pool.ok()) << pool.error().long_form();
    EXPECT_EQ(schema_version(*pool), db::kSchemaVersion);
    std::string shown = dialog_output();
    // The three positions are compared below: finding the messages alone would not show that they
    // came in the order of the work.
    size_t a = shown.find("Message: Initialize the DB. please wait a moment");
    size_t b = shown.find("Message: Successfully dropped the DB. Run the DB migration now");
    size_t c = shown.find("Message: DB was successfully initialized");
    ASSERT_NE(a, std::string::npos) << shown;
    ASSERT_NE(b, std::string::npos) << shown;
    ASSERT_NE(c, std::string::npos) << shown;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(SetupDb, CommandLineModeResetsWithoutAsking) {
    test::write_file(db_file(), kGarbage);
    auto app = app_answering("n\n");  // a question would be refused
    auto pool = setup_db(*app, true, options_);
    ASSERT_TRUE(pool.ok()) << pool.error().long_form();
    EXPECT_EQ(schema_version(*pool), db::kSchemaVersion);
    EXPECT_EQ(dialog_output(), "");  // messages went to the log, not to dialogs
}

// The claim on the database file runs before each open: after a reset it holds the new file,
// not the deleted one, so no second copy can start on what the reset built.
TEST_F(SetupDb, AResetClaimsTheFileItBuilds) {
    test::write_file(db_file(), kGarbage);
    std::vector<db::DatabaseFile> held;
    // Stands in for the program's claim: opens the database file, locks it and reports which file
    // it holds. setup_db calls it once for the broken file and once more after the reset, hence
    // the two entries expected in `held`.
    options_.claim = [&]() -> Result<std::optional<db::HeldFile>> {
        TW_ASSIGN_OR_RETURN(std::optional<db::DatabaseFile> file, db::open_database_file());
        TW_ASSIGN_OR_RETURN(bool first, db::lock_database_file(file->fd.get()));
        if (!first) return Error("held by another copy");
        std::optional<db::HeldFile> claimed = file->held();
        // Keeps the descriptor open, and with it the lock, after the callback returns. The move
        // comes after file->held(), which still needs the file.
        held.push_back(std::move(*file));
        return claimed;
    };
    auto app = app_answering("");
    auto pool = setup_db(*app, true, options_);
    ASSERT_TRUE(pool.ok()) << pool.error().long_form();
    ASSERT_EQ(held.size(), 2u);
    struct stat now {
    }, claimed{};
    // stat follows the path and fstat the descriptor, so equal inode numbers mean the last claim
    // is on the file now at that path. The first descriptor is still open, so a deleted file's
    // number can't have been reused for the new one.
    ASSERT_EQ(::stat(db_file().c_str(), &now), 0);
    ASSERT_EQ(::fstat(held.back().fd.get(), &claimed), 0);
    EXPECT_EQ(now.st_ino, claimed.st_ino);
    // A second open in this same process must also be refused, which shows that the lock belongs
    // to the open file and not to the process.
    auto other = db::open_database_file();
    ASSERT_TRUE(other.ok() && *other);
    EXPECT_FALSE(db::lock_database_file((*other)->fd.get()).value());
}

TEST_F(SetupDb, AFailedMigrationOfARealDatabaseIsAReset) {
    {
        auto pool = db::create_sqlite_pool(options_.pool);
        ASSERT_TRUE(pool.ok());
        // Three migrations are enough to leave a row for version 2, whose checksum is then
        // altered.
        auto first = db::embedded_migrations().subspan(0, 3);
        ASSERT_TRUE(db::run_migrations(*pool, first).ok());
        {
            auto conn = pool->acquire();
            ASSERT_TRUE(conn.ok());
            // A script this build recorded differently: the migration run refuses the database.
            ASSERT_TRUE(
                (*conn.value())
                    .execute("UPDATE migration_history SET checksum = X'00' WHERE version = 2")
                    .ok());
        }
        pool->close();
    }
    auto app = app_answering("y\n");
    auto pool = setup_db(*app, false, options_);
    ASSERT_TRUE(pool.ok()) << pool.error().long_form();
    EXPECT_EQ(schema_version(*pool), db::kSchemaVersion);
}

// The other files a reset is for: one whose pages are damaged, and one whose schema the
// migrations cannot build on (tables of another program under the same names).
TEST_F(SetupDb, ACorruptOrForeignDatabaseIsReset) {
    const struct {
        const char* name;
        std::function<void(db::Connection&)> make;
    } cases[] = {
        {"corrupt",
         [](db::Connection& c) {
             ASSERT_TRUE(c.execute_script("CREATE TABLE t (x); INSERT INTO t VALUES (1);").ok());
         }},
        {"foreign", [](db::Connection& c) {
             ASSERT_TRUE(c.execute_script("CREATE TABLE projects (other TEXT);").ok());
         }}};
    for (const auto& c : cases) {
        // Each case builds its own file; what the previous case's reset left would otherwise still
        // be there.
        std::filesystem::remove(db_file());
        {
            // The scope closes the connection before the file's bytes are edited and before
            // setup_db opens it.
            db::ConnectOptions o;
            o.path = db_file().string();
            auto conn = db::Connection::open(o);
            ASSERT_TRUE(conn.ok());
            c.make(**conn);
        }
        if (std::string(c.name) == "corrupt") {
            // Page 1 past the file header: the schema SQLite reads first.
            std::string bytes = test::read_file(db_file());
            ASSERT_GT(bytes.size(), 1024u);
            // The first 100 bytes are the SQLite file header and stay intact, so the file still
            // passes for a database. Bytes 100 to 1023, where page 1 keeps its b-tree header, are
            // overwritten, and 0x5a is no valid page type.
            std::fill(bytes.begin() + 100, bytes.begin() + 1024, '\x5a');
            test::write_file(db_file(), bytes);
        }
        auto app = app_answering("y\n");
        auto pool = setup_db(*app, false, options_);
        ASSERT_TRUE(pool.ok()) << c.name << ": " << pool.error().long_form();
        EXPECT_EQ(schema_version(*pool), db::kSchemaVersion) << c.name;
        EXPECT_NE(dialog_output().find("Initialize the DB?"), std::string::npos) << c.name;
        pool->close();
        // The next round's app_answering replaces both pointers, so they are closed here and
        // nulled to keep TearDown from closing the last pair twice.
        std::fclose(in_);
        std::fclose(out_);
        in_ = out_ = nullptr;
    }
}

TEST_F(SetupDb, ABusyDatabaseIsNeverResetInEitherMode) {
    auto holder = db::create_sqlite_pool(options_.pool);
    ASSERT_TRUE(holder.ok());
    // Stopping after five migrations makes the outcome visible: an untouched file still reads 5 at
    // the end, while a reset would bring it to db::kSchemaVersion.
    ASSERT_TRUE(db::run_migrations(*holder, db::embedded_migrations().subspan(0, 5)).ok());
    auto lock = holder->acquire();
    ASSERT_TRUE(lock.ok());
    // The transaction stays open on this connection through both rounds, so setup_db meets the
    // lock each time.
    ASSERT_TRUE((*lock.value()).execute_script("BEGIN EXCLUSIVE").ok());

    // Command-line mode matters most here, since it resets a broken database without a question
    // that could stop it.
    for (bool cli : {false, true}) {
        auto app = app_answering("y\n");  // a yes must not matter
        auto pool = setup_db(*app, cli, options_);
        ASSERT_FALSE(pool.ok()) << cli;
        EXPECT_NE(pool.error().message().find("in use by another process"), std::string::npos)
            << pool.error().long_form();
        EXPECT_EQ(dialog_output(), "") << cli;
        std::fclose(in_);
        std::fclose(out_);
        in_ = out_ = nullptr;
    }
    // schema_version takes another connection from the pool while this one is still out, so the
    // exclusive lock is released first.
    ASSERT_TRUE((*lock.value()).execute_script("ROLLBACK").ok());
    EXPECT_EQ(schema_version(*holder), 5);  // the data is all still there
}

TEST_F(SetupDb, ADatabaseThatCannotBeWrittenIsNeverReset) {
    {
        auto pool = db::create_sqlite_pool(options_.pool);
        ASSERT_TRUE(pool.ok());
        ASSERT_TRUE(db::run_migrations(*pool, db::embedded_migrations().subspan(0, 5)).ok());
        pool->close();
    }
    // mode=ro makes SQLite open the file read-only, while the migrations after the fifth still
    // have to be written.
    env::set("DATABASE_URL", "sqlite://" + db_file().string() + "?mode=ro");
    auto app = app_answering("y\n");
    auto pool = setup_db(*app, true, options_);
    ASSERT_FALSE(pool.ok());
    EXPECT_NE(pool.error().message().find("cannot be written"), std::string::npos)
        << pool.error().long_form();
    // Back to the default path without mode=ro, so the check reads the same file through an
    // ordinary pool.
    env::unset("DATABASE_URL");
    auto kept = db::create_sqlite_pool(options_.pool);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(schema_version(*kept), 5);
}

TEST_F(SetupDb, RowsLeftAnalyzingAreDeletedAndOthersKept) {
    namespace h = entities::project_analysis_history;
    std::vector<int64_t> running;
    int64_t done = 0;
    {
        auto pool = db::create_sqlite_pool(options_.pool);
        ASSERT_TRUE(pool.ok());
        ASSERT_TRUE(db::run_migrations(*pool).ok());
        entities::NewProject p;
        p.name = "p";
        p.original_directory_path = p.directory_path = dir_.str();
        p.languages = "cf";
        auto project = entities::project::create(*pool, p);
        ASSERT_TRUE(project.ok()) << project.error().long_form();
        // These two rows keep the status that create gives them, as a process that died mid-run
        // would leave them; the third is moved to an error and so counts as ended.
        for (const char* log : {"a.log", "b.log"})
            running.push_back(h::create(*pool, *project, log, "1").value());
        done = h::create(*pool, *project, "c.log", "1").value();
        ASSERT_TRUE(h::update_error(*pool, done, "F-901", "failed").ok());
        pool->close();
    }
    auto app = app_answering("n\n");
    auto pool = setup_db(*app, false, options_);
    ASSERT_TRUE(pool.ok()) << pool.error().long_form();
    for (int64_t id : running) {
        auto gone = h::get_one(*pool, id);
        ASSERT_FALSE(gone.ok()) << id;
        // Checking for kNotFound tells a deleted row from a query that failed for another reason.
        EXPECT_EQ(gone.error().message(), db::kNotFound);
    }
    auto kept = h::get_one(*pool, done);
    ASSERT_TRUE(kept.ok());
    // The stored text shows that the ended row was kept as it was, not just that a row with its id
    // exists.
    EXPECT_EQ(kept->error_message, "failed");
}

}  // namespace
}  // namespace tw
