// Imports 10,000 generated clone-group files and their filelist.json into a migrated database
// that holds one project, an "analyzing" history row and 10,000 earlier clone rows, and writes
// the same rows with plain SQLite (one BEGIN IMMEDIATE … COMMIT, prepared statements, the files'
// bytes read, the rows precomputed). Each timing starts from a fresh copy of that database.
// Prints both times and their ratio (target: at most 2.0).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "database/database.h"
#include "database/migrations.h"
#include "entities/duplicate_code.h"
#include "entities/project.h"
#include "entities/project_analysis_history.h"
#include "group_file_gen.h"
#include "project_analysis_handler/import.h"
#include "timing.h"
#include "util/env.h"
#include "util/log.h"

using bench::seconds_since;

namespace {

namespace fs = std::filesystem;
using namespace tw;

// Compares the program's import of an analysis result with hand-written SQLite code that leaves
// the same rows behind. The setup writes the group files and a template database; each round then
// copies the template twice, once for the import and once for the plain writer. The import of the
// first round must come before any plain write, because the rows it stored are read back and
// become the plain writer's input. The variable TW_APP_CACHE_DIR links the steps: it is switched
// from the template's folder to the folder of the copies before the rounds begin.
constexpr int kGroups = 10'000;
constexpr int kRounds = 3;

// Ends the process without returning, which lets `must` go straight on to the value once its check
// has passed.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_import: %s\n", what.c_str());
    std::exit(1);
}

// Unwraps a result or ends the benchmark with the step's name and the error. The result is taken
// by value and its content moved out, so callers can pass a temporary and own what comes back.
template <class T>
T must(Result<T> r, const char* what) {
    if (!r.ok()) fail(std::string(what) + ": " + r.error().long_form());
    return std::move(r).value();
}
// The form for calls that report only success or an error and have no value to hand on.
void must(Status s, const char* what) {
    if (!s.ok()) fail(std::string(what) + ": " + s.error().long_form());
}

// Reads in binary mode, so the length equals the file size. A file that is empty or cannot be
// opened gives an empty string, and no error is raised.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The output folder of a run: the group files and filelist.json listing them.
std::vector<std::string> write_out_folder(const fs::path& out) {
    fs::create_directories(out);
    // One engine runs through all the files, so file i depends on the draws of the files before
    // it. Raising kGroups adds files at the end and leaves the earlier ones as they were.
    std::mt19937 rng(42);
    std::vector<std::string> paths;
    bench::Json listed = bench::Json::array();
    for (int i = 0; i < kGroups; ++i) {
        // The number in the file name is the one in the group's key: file 42 ends in -42-L.json
        // and holds the key 42-L.
        std::string path = (out / ("2024-03-05_14-07-09_042-" + std::to_string(i) + "-L.json"));
        std::ofstream(path, std::ios::binary) << bench::group_file(rng, i);
        listed.push_back({{"filepath", path}});
        paths.push_back(path);
    }
    // Only filteredCpdGroupCnt follows the data, matching the number of files listed; the other
    // totals are constants and do not change with kGroups.
    bench::Json overview = {{"startedAtMsec", 1709615229042},
                            {"endedAtMsec", 1709615290000},
                            {"aborted", false},
                            {"totalBlockCnt", 90000},
                            {"filteredBlockCnt", 70000},
                            {"totalCpdGroupCnt", 12000},
                            {"filteredCpdGroupCnt", kGroups},
                            {"totalStmtCnt", 2000000},
                            {"totalCpdStmtCnt", 400000},
                            {"totalCpdRatio", 0.2},
                            {"commitHash", "0123456789abcdef"},
                            {"commitAtMsec", 1709600000000}};
    bench::Json doc = {{"groupCpdSsFiles", listed},
                       {"analysisOverview", overview},
                       {"analysisStatus", "analyzed"}};
    std::ofstream(out / "filelist.json", std::ios::binary) << doc.dump();
    return paths;
}

// The database every timing starts from; half of its clones share a key with the new groups.
void make_template(const fs::path& db_file, int64_t& project_id, int64_t& history_id) {
    // The pool is opened without a path. The caller must have pointed TW_APP_CACHE_DIR at the
    // template's folder before this, and db_file serves only for the check at the end.
    auto pool = must(db::create_sqlite_pool({}), "open");
    must(db::run_migrations(pool), "migrate");
    entities::NewProject p;
    p.name = "webshop";
    p.original_directory_path = p.directory_path = "/home/user/projects/webshop";
    project_id = must(entities::project::create(pool, p), "project");
    history_id = must(
        entities::project_analysis_history::create(pool, project_id, "/logs/run.log", "1.22.0"),
        "history");
    {
        // One transaction spans all the seed rows, which saves a commit for each of the 10,000
        // inserts.
        auto tx = must(db::Transaction::begin(pool), "begin");
        for (int i = 0; i < kGroups; ++i) {
            entities::NewDuplicateCode d;
            d.created_at = d.updated_at = "2024-03-04 10:00:00";
            d.analyzed_at = "2024-03-04T10:00:00.000Z";
            d.project_id = project_id;
            d.project_analysis_history_id = history_id;
            // Odd i keeps its own number and meets a new group, while even i moves past the last
            // group: 7 gives 7-L, which group 7 also uses, and 8 gives 10008-L, which no group
            // has. That makes 5,000 shared keys.
            d.tw_id = std::to_string(i % 2 ? i : i + kGroups) + "-L";
            d.json_filepath = "/old/" + d.tw_id + ".json";
            d.pickup_point_level = "mid";
            d.detected_files = "src/a.ts::1-20,src/b.ts::4-23";
            // Every third row is marked both viewed and deleted. Some of these share a key with a
            // new group, such as 9-L, and some do not, such as 10006-L.
            d.viewed = d.deleted = i % 3 == 0;
            d.version = "1.21.0";
            must(entities::duplicate_code::insert_latest(tx, d), "seed");
        }
        must(tx.commit(), "commit");
    }  // the transaction's connection goes back before the pool closes
    // When its last connection closes, SQLite normally moves the log into the database file and
    // deletes the log.
    pool.close();
    // `fresh_copy` copies the main file alone, so rows still sitting in a WAL file would be
    // missing from every copy.
    if (fs::exists(db_file.string() + "-wal")) fail("template left a WAL file");
}

// Puts a copy of the template in place of the last round's database. The empty suffix removes the
// database itself, without which copy_file would throw because the target exists. The other two
// remove side files that belong to the old database and must not be paired with the new one.
// Removing a file that is not there is no error.
void fresh_copy(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
    fs::copy_file(from, to);
}

// ---- plain SQLite

using Value = std::variant<std::monostate, int64_t, double, std::string>;

// The values of a row stand in the order of the columns and question marks in insert_sql;
// `insert_all` binds them by position and relies on this.
struct TableRows {
    std::string insert_sql;
    std::vector<std::vector<Value>> rows;
};

// Accepts the three codes that mean success: plain calls return SQLITE_OK, while a step returns
// SQLITE_ROW or SQLITE_DONE. It must run right after the call it checks, since the message comes
// from the connection's latest error.
void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Every row of `table` but its id, and the statement that inserts one.
TableRows read_rows(sqlite3* db, const std::string& table, const std::string& where = "") {
    sqlite3_stmt* st = nullptr;
    // The condition is joined directly to the table name, so it has to start with a space. Sorting
    // by id gives the rows back in id order, and the plain writer inserts them in that order.
    check(db,
          sqlite3_prepare_v2(db, ("SELECT * FROM " + table + where + " ORDER BY id").c_str(), -1,
                             &st, nullptr),
          "select");
    TableRows out;
    std::string columns, marks;
    const int n = sqlite3_column_count(st);
    for (int i = 1; i < n; ++i) {  // column 0 is id
        columns += std::string(i > 1 ? ", " : "") + sqlite3_column_name(st, i);
        marks += i > 1 ? ", ?" : "?";
    }
    // A table t with the columns id, a and b gives INSERT INTO t (a, b) VALUES (?, ?).
    out.insert_sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")";
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<Value> row;
        for (int i = 1; i < n; ++i) {
            // The type is asked for each value rather than once per column, because SQLite stores
            // a type with every value and one column can mix numbers and NULL.
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_INTEGER:
                    row.emplace_back(int64_t(sqlite3_column_int64(st, i)));
                    break;
                case SQLITE_FLOAT:
                    row.emplace_back(sqlite3_column_double(st, i));
                    break;
                case SQLITE_NULL:
                    // An empty emplace builds the variant's first alternative, monostate, which
                    // `insert_all` binds as NULL.
                    row.emplace_back();
                    break;
                default:
                    row.emplace_back(
                        std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                    size_t(sqlite3_column_bytes(st, i))));
            }
        }
        out.rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
}

// Prepares the statement once and runs it for each row, so SQL parsing is paid once per table. It
// opens no transaction of its own; `write_plain` has already begun one.
void insert_all(sqlite3* db, const TableRows& t) {
    sqlite3_stmt* st = nullptr;
    check(db, sqlite3_prepare_v2(db, t.insert_sql.c_str(), -1, &st, nullptr), "prepare");
    for (const auto& row : t.rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            // SQLite counts parameters from 1, the row's values from 0.
            const int k = int(i) + 1;
            // Exactly one branch binds the value. Text is bound without a copy, which is allowed
            // because the row outlives the step below.
            if (auto* v = std::get_if<int64_t>(&row[i]))
                sqlite3_bind_int64(st, k, *v);
            else if (auto* d = std::get_if<double>(&row[i]))
                sqlite3_bind_double(st, k, *d);
            else if (auto* s = std::get_if<std::string>(&row[i]))
                sqlite3_bind_text(st, k, s->data(), int(s->size()), SQLITE_STATIC);
            else
                sqlite3_bind_null(st, k);
        }
        check(db, sqlite3_step(st), "insert");
        // A statement must be reset before it can be bound again. The reset keeps the old
        // bindings, but every position is bound anew for the next row.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

// What the import wrote, read back from its database: the rows plain SQLite writes again.
struct ImportedRows {
    std::vector<Value> history;  // updated_at … error_message of the history row
    TableRows latest, notifications, texts;
};

// Opens its own connection to the file, so the import's pool has to be closed by now.
ImportedRows read_imported(const fs::path& db_file, int64_t history_id) {
    sqlite3* db = nullptr;
    check(db, sqlite3_open(db_file.c_str(), &db), "open");
    ImportedRows r;
    r.latest = read_rows(db, "duplicate_code_latest");
    r.notifications = read_rows(db, "duplicate_code_notification_history");
    r.texts = read_rows(db, "text_store");
    TableRows h =
        read_rows(db, "project_analysis_histories", " WHERE id = " + std::to_string(history_id));
    // The id selects one row; at() throws if the history row is not there.
    r.history = h.rows.at(0);
    sqlite3_close(db);
    return r;
}

void write_plain(const fs::path& db_file, const std::vector<std::string>& paths,
                 const ImportedRows& rows, int64_t history_id, size_t& sink) {
    sqlite3* db = nullptr;
    check(db, sqlite3_open(db_file.c_str(), &db), "open");
    check(db,
          sqlite3_exec(db, "PRAGMA foreign_keys = ON; BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
          "begin");
    // Reading the group files is part of the timed work, although the rows to insert are already
    // known.
    for (const std::string& p : paths) sink += read_bytes(p).size();
    sqlite3_stmt* st = nullptr;
    check(db,
          sqlite3_prepare_v2(db, "UPDATE project_analysis_histories SET status = ? WHERE id = ?",
                             -1, &st, nullptr),
          "prepare");
    sqlite3_bind_text(st, 1, "analyzed", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, history_id);
    check(db, sqlite3_step(st), "update");
    sqlite3_finalize(st);
    // rows.latest is the whole table as it stood after the import, so the template's 10,000 rows
    // have to go first or they would remain beside it.
    check(db, sqlite3_exec(db, "DELETE FROM duplicate_code_latest", nullptr, nullptr, nullptr),
          "delete");
    insert_all(db, rows.latest);
    insert_all(db, rows.notifications);
    insert_all(db, rows.texts);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
}

}  // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / "tw-bench-import";
    // The folder has the same name in each run, so anything left there by an earlier run is
    // cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir / "template");
    fs::create_directories(dir / "cache");
    // Records are formatted as in the program and then dropped.
    log::install(
        {[](log::Level, std::string_view) { return true; }, [](const log::Record&) {}, {}});

    const std::vector<std::string> paths = write_out_folder(dir / "out");
    size_t bytes = 0;
    for (const auto& p : paths) bytes += fs::file_size(p);

    env::set("TW_APP_CACHE_DIR", (dir / "template").string());
    int64_t project_id = 0, history_id = 0;
    make_template(dir / "template" / "twinscope.sqlite3", project_id, history_id);
    const fs::path template_db = dir / "template" / "twinscope.sqlite3";
    // From here on, new pools open the copy in the cache folder, and the template stays untouched
    // as the source of each round.
    env::set("TW_APP_CACHE_DIR", (dir / "cache").string());
    const fs::path db_file = dir / "cache" / "twinscope.sqlite3";

    double imported = 1e30, plain = 1e30;
    ImportedRows rows;
    // Collects the import's counts and the byte sizes read, and decides the exit code at the end,
    // so the work measured has a result the program uses.
    size_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        fresh_copy(template_db, db_file);
        {
            std::optional<db::DbPool> pool = must(db::create_sqlite_pool({}), "open");
            // The pool is already open when the clock starts and is closed after it stops, so only
            // the import itself is timed.
            auto t0 = std::chrono::steady_clock::now();
            auto r = project_analysis_handler::import_analysis_result(pool, project_id, history_id,
                                                                      "1.22.0", dir / "out");
            imported = std::min(imported, seconds_since(t0));
            if (!r.ok()) fail("import: " + r.error().long_form());
            sink += size_t(r->new_cnt + r->mod_cnt);
            pool->close();
        }
        // Each round starts from the same template, so the rows of the first import serve all
        // plain writes. The copy made next would delete this database, so it has to be read before
        // that.
        if (round == 0) rows = read_imported(db_file, history_id);

        fresh_copy(template_db, db_file);
        // This clock covers the whole of `write_plain`, including opening and closing its
        // connection.
        auto t0 = std::chrono::steady_clock::now();
        write_plain(db_file, paths, rows, history_id, sink);
        plain = std::min(plain, seconds_since(t0));
    }
    fs::remove_all(dir);

    std::printf(
        "groups: %d, bytes: %zu (%.1f KiB per file); rows: %zu latest, %zu history, %zu texts\n",
        kGroups, bytes, double(bytes) / kGroups / 1024, rows.latest.rows.size(),
        rows.notifications.rows.size(), rows.texts.rows.size());
    std::printf("import: %.3f s, plain SQLite: %.3f s, ratio: %.2f (target <= 2.0)\n", imported,
                plain, imported / plain);
    return sink == 0 ? 1 : 0;
}
