// What the database file holds after the real program ends. Every ending (a quit, a signal, a
// command-line run's end, a failed start) closes the database, so that the file alone, copied
// without its "-wal", holds the whole store. A file put at the database's path (a restored
// copy, while the program was stopped or while it ran) is opened as it is, never through a log
// that another file left; after a crash the log beside the file is its own and is applied.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/sqlite.h"
#include "program.h"
#include "registration_args.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// What a database file holds when it is opened as it is, with no companion beside it: copied
// alone into a folder of its own first.
struct Store {
    std::string integrity;
    int migrations = -1;
    std::vector<std::string> projects;  // the folders' names, in the order of their ids
};
Store alone(const fs::path& db_file, const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const fs::path copy = scratch / "copy.sqlite3";
    fs::copy_file(db_file, copy);
    return [&] {
        Store s;
        db::ConnectOptions o;
        o.path = copy.string();
        o.flags = SQLITE_OPEN_READWRITE;  // a log would be applied, as at a start
        auto conn = db::Connection::open(o);
        if (!conn) return Store{"<" + conn.error().message() + ">", -1, {}};
        auto text = [&](const std::string& q, const std::function<void(const db::Row&)>& each) {
            auto done = (*conn)->query(q, {}, [&](const db::Row& r) -> Status {
                each(r);
                return {};
            });
            if (!done) s.integrity += "<" + done.error().message() + ">";
        };
        text("PRAGMA integrity_check",
             [&](const db::Row& r) { s.integrity += r.text("integrity_check").value_or("?"); });
        text("SELECT count(*) AS n FROM migration_history",
             [&](const db::Row& r) { s.migrations = int(r.i64("n").value_or(-1)); });
        text("SELECT original_directory_path AS p FROM projects ORDER BY id",
             [&](const db::Row& r) {
                 s.projects.push_back(fs::path(r.text("p").value_or("")).filename().string());
             });
        return s;
    }();
}

// The same, for the file where it lies, with whatever companions lie beside it.
Store in_place(const fs::path& db_file) {
    Store s;
    db::ConnectOptions o;
    o.path = db_file.string();
    auto conn = db::Connection::open(o);
    if (!conn) return Store{"<" + conn.error().message() + ">", -1, {}};
    (void)(*conn)->query("PRAGMA integrity_check", {}, [&](const db::Row& r) -> Status {
        s.integrity += r.text("integrity_check").value_or("?");
        return {};
    });
    auto q = (*conn)->query(
        "SELECT original_directory_path AS p FROM projects ORDER BY id", {},
        [&](const db::Row& r) -> Status {
            s.projects.push_back(fs::path(r.text("p").value_or("")).filename().string());
            return {};
        });
    if (!q) s.integrity += "<" + q.error().message() + ">";
    return s;
}

Json registered(Page& page, const fs::path& root, const char* name) {
    write_file(root / name / "a.c", "int a;\n");
    return call(page, "register_project", local_registration((root / name).string(), "NotGit"));
}

// A program in window mode with a page on `main` that has registered the projects `names`.
struct Window {
    Window(Sandbox& box, std::vector<const char*> names, std::vector<std::string> env = {})
        : program(box, {"--autostart"}, "window", std::move(env)), page(box.socket()) {
        EXPECT_EQ(page.attach("main").value("attached", ""), "main") << program.err();
        for (const char* name : names)
            EXPECT_TRUE(registered(page, box.root(), name).contains("ok")) << program.err();
    }
    Program program;
    Page page;
};

bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

std::vector<std::string> set_aside_in(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".set-aside-") != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

TEST(DatabaseEndings, EveryEndingLeavesTheStoreInTheFileAlone) {
    struct Case {
        const char* name;
        std::function<void(Window&, Sandbox&)> end;
    };
    const Case window_cases[] = {
        {"tray quit",
         [](Window& w, Sandbox&) {
             w.page.send(Json{{"tray", "quit"}});
         }},
        {"menu quit",
         [](Window& w, Sandbox&) {
             w.page.send(Json{{"menu", "quit"}});
         }},
        {"SIGINT", [](Window& w, Sandbox&) { kill(w.program.pid(), SIGINT); }},
        {"SIGTERM", [](Window& w, Sandbox&) { kill(w.program.pid(), SIGTERM); }},
        {"SIGHUP", [](Window& w, Sandbox&) { kill(w.program.pid(), SIGHUP); }},
        {"a second start handed over, then SIGTERM",
         [](Window& w, Sandbox& box) {
             Program second(box, {"--autostart"}, "second");
             EXPECT_EQ(second.wait(), 0) << second.out() << second.err();
             kill(w.program.pid(), SIGTERM);
         }},
    };
    for (const Case& c : window_cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        {
            Window w(box, {"alpha", "beta"});
            c.end(w, box);
            EXPECT_EQ(w.program.wait(), 0) << w.program.out() << w.program.err();
        }
        const fs::path db = box.cache() / "twinscope.sqlite3";
        EXPECT_FALSE(exists(db.string() + "-wal"));
        Store s = alone(db, box.root() / "scratch");
        EXPECT_EQ(s.integrity, "ok");
        EXPECT_EQ(s.migrations, 13);
        EXPECT_EQ(s.projects, (std::vector<std::string>{"alpha", "beta"}));
    }

    const std::vector<std::string> cli_missing_target = {"cli-analysis",
                                                         "--target-path",
                                                         "missing",
                                                         "--copy-to-local-git",
                                                         "0",
                                                         "--language",
                                                         "cf",
                                                         "--cli-output-dir-path",
                                                         "out"};
    struct CliCase {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        bool quit_while_waiting = false;  // SIGTERM once the run waits for its engine page
    };
    const CliCase cli_cases[] = {
        {"a command-line run that fails", cli_missing_target, {}, 1},
        // The page bridge cannot start (its folder is a file): the start fails after the
        // database opened.
        {"a start that fails after opening the database",
         {"--autostart"},
         {"TWINSCOPE_BRIDGE_SOCKET=/dev/null/bridge.sock"},
         1},
        {"a command-line run ended by SIGTERM", {}, {}, 1, true},
    };
    for (const CliCase& c : cli_cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::vector<std::string> args = c.args;
        if (c.quit_while_waiting) {
            git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
            args = {"cli-analysis",
                    "--target-path",
                    (box.root() / "repo").string(),
                    "--copy-to-local-git",
                    "0",
                    "--language",
                    "cf",
                    "--cli-output-dir-path",
                    (box.root() / "out").string()};
        }
        Program program(box, args, "end", c.env);
        if (c.quit_while_waiting) {
            EXPECT_TRUE(eventually(
                [&] { return contains(program.out(), "waits for an engine page"); }, 20s))
                << program.out();
            kill(program.pid(), SIGTERM);
        }
        EXPECT_EQ(program.wait(30s), c.code) << program.out() << program.err();
        const fs::path db = box.cache() / "twinscope.sqlite3";
        EXPECT_FALSE(exists(db.string() + "-wal"));
        Store s = alone(db, box.root() / "scratch");
        EXPECT_EQ(s.integrity, "ok");
        EXPECT_EQ(s.migrations, 13);
    }
}

// Projects alpha and beta were stored and the program was killed: the log beside the file holds
// beta. What the next start finds, for each way the file may be left or restored meanwhile.
TEST(DatabaseEndings, ARestoredFileIsOpenedAsItIsAndACrashedOnesLogIsApplied) {
    struct Case {
        const char* name;
        // Puts `backup` (a copy made when the store held alpha only) at `db`, or leaves it.
        std::function<void(const fs::path& backup, const fs::path& db)> restore;
        std::vector<std::string> expected;
        bool set_aside;
    };
    const Case cases[] = {
        {"no restore: the crashed file's own log is applied",
         [](auto&, auto&) {},
         {"alpha", "beta"},
         false},
        {"the copy renamed into place",
         [](const fs::path& backup, const fs::path& db) {
             fs::copy_file(backup, db.string() + ".new");
             fs::rename(db.string() + ".new", db);
         },
         {"alpha"},
         true},
        {"no restore, but another program wrote the file meanwhile: its log is still its own",
         [](auto&, const fs::path& db) {
             const timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
         },
         {"alpha", "beta"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const fs::path db = box.cache() / "twinscope.sqlite3";
        const fs::path backup = box.root() / "backup.sqlite3";
        {
            Window w(box, {"alpha"});
            w.page.send(Json{{"menu", "quit"}});
            ASSERT_EQ(w.program.wait(), 0);
        }
        // A copy of its own layout, as `sqlite3 <file> ".backup <copy>"` makes one.
        {
            db::ConnectOptions o;
            o.path = db.string();
            auto conn = db::Connection::open(o);
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE((*conn)->execute_script("VACUUM INTO '" + backup.string() + "'").ok());
        }
        {
            Window w(box, {"beta"});
            kill(w.program.pid(), SIGKILL);
            w.program.wait();
        }
        ASSERT_TRUE(exists(db.string() + "-wal"));
        c.restore(backup, db);
        {
            Window w(box, {});
            EXPECT_EQ(set_aside_in(box.cache()).empty(), !c.set_aside)
                << w.program.out() << w.program.err();
            if (c.set_aside) {
                EXPECT_TRUE(contains(box.log(), "it was set aside as")) << box.log();
            }
            w.page.send(Json{{"menu", "quit"}});
            EXPECT_EQ(w.program.wait(), 0);
        }
        Store s = alone(db, box.root() / "scratch");
        EXPECT_EQ(s.integrity, "ok");
        EXPECT_EQ(s.projects, c.expected);
    }
}

// A copy runs on dir/team.sqlite3 and stores alpha; the file (or its folder) is moved away and a
// copy of the store as it was before alpha is put in its place. However the first copy then
// ends, and whether a second copy already runs on the restored file, the log at the old path is
// never applied to the restored file, and the first copy's end removes nothing of the second's.
TEST(DatabaseEndings, TheLogOfAMovedFileIsNeverAppliedToTheFileNowThere) {
    struct Case {
        const char* name;
        bool folder_moved;      // else the file alone, its log staying at the path
        bool second_meanwhile;  // a second copy starts on the restored file, then is killed
        int first_ends_by;
    };
    const Case cases[] = {
        {"file moved, first killed", false, false, SIGKILL},
        {"file moved, first quits", false, false, SIGTERM},
        {"folder moved, a second copy starts, first quits", true, true, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox first_box, second_box;
        const fs::path dir = first_box.root() / "dir";
        fs::create_directories(dir);
        const fs::path db = dir / "team.sqlite3";
        const fs::path earlier = first_box.root() / "earlier.sqlite3";
        const std::string url = "DATABASE_URL=" + db.string();
        Window first(first_box, {}, {url});
        {
            db::ConnectOptions o;
            o.path = db.string();
            auto conn = db::Connection::open(o);
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE((*conn)->execute_script("VACUUM INTO '" + earlier.string() + "'").ok());
        }
        ASSERT_TRUE(registered(first.page, first_box.root(), "alpha").contains("ok"));
        fs::path moved = first_box.root() / "moved.sqlite3";
        if (c.folder_moved) {
            fs::rename(dir, first_box.root() / "dir.moved");
            fs::create_directories(dir);
            moved = first_box.root() / "dir.moved" / "team.sqlite3";
        } else {
            fs::rename(db, moved);
        }
        fs::rename(earlier, db);
        std::optional<Window> second;
        if (c.second_meanwhile)
            second.emplace(second_box, std::vector<const char*>{"gamma"},
                           std::vector<std::string>{url});
        kill(first.program.pid(), c.first_ends_by);
        first.program.wait();
        if (second) {
            kill(second->program.pid(), SIGKILL);
            second->program.wait();
        }
        Window next(second_box, {}, {url});
        Store s = in_place(db);
        EXPECT_EQ(s.integrity, "ok");
        EXPECT_EQ(s.projects, c.second_meanwhile ? std::vector<std::string>{"gamma"}
                                                 : std::vector<std::string>{})
            << next.program.out();
        // A quit writes the moved file's log back into it.
        if (c.first_ends_by == SIGTERM) {
            EXPECT_EQ(in_place(moved).projects, std::vector<std::string>{"alpha"});
        }
    }
}

}  // namespace
}  // namespace tw::test
