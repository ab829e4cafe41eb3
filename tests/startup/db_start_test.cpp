// The real program where start-up meets the world around the database: a full disk under the
// cache folder, a second copy that reaches the same database through DATABASE_URL (by the same
// path or through a link), a database folder that is missing or read-only, a location that is
// not a regular file or that holds a password, and a single-instance folder that another user
// made first.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "program.h"
#include "registration_args.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// A small tmpfs mounted over `at` for the test's length; fill() takes every byte left.
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0)
            mounted_ = true;
        else
            why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Space of files deleted just before may come back a moment later: fill again after it.
    void fill() {
        UniqueFile out(::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const std::string chunk(4096, 'f');
        for (int round = 0; round < 5; ++round) {
            while (::write(out.fd, chunk.data(), chunk.size()) > 0) {
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    void free() { fs::remove(filler()); }

  private:
    struct UniqueFile {
        explicit UniqueFile(int f) : fd(f) {}
        ~UniqueFile() {
            if (fd >= 0) ::close(fd);
        }
        int fd;
    };
    fs::path filler() const { return at_ / "filler"; }

    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

// One call of a page; {"ok": value} or {"err": text}, or null without an answer.
Json call(Page& page, const std::string& command, const Json& args) {
    static int next_id = 0;
    int id = ++next_id;
    page.send(Json{{"id", id}, {"cmd", command}, {"args", args}});
    auto answer = page.next([&](const Json& m) { return m.value("id", -1) == id; }, 20s);
    return answer ? *answer : Json();
}

std::vector<std::string> project_names(const fs::path& db_file) {
    db::ConnectOptions o;
    o.path = db_file.string();
    o.flags = SQLITE_OPEN_READONLY;
    auto conn = db::Connection::open(o);
    if (!conn) return {"<" + conn.error().message() + ">"};
    std::vector<std::string> names;
    auto q = (*conn)->query("SELECT original_directory_path AS p FROM projects ORDER BY id", {},
                            [&](const db::Row& r) -> Status {
                                TW_ASSIGN_OR_RETURN(std::string p, r.text("p"));
                                names.push_back(fs::path(p).filename().string());
                                return {};
                            });
    if (!q) return {"<" + q.error().message() + ">"};
    return names;
}

// A statement on the database file at `db_file`, as another tool would run it.
void sql(const fs::path& db_file, const std::string& statement) {
    db::ConnectOptions o;
    o.path = db_file.string();
    auto conn = db::Connection::open(o);
    ASSERT_TRUE(conn.ok());
    auto done = (*conn)->execute_script(statement);
    ASSERT_TRUE(done.ok()) << statement << ": " << done.error().long_form();
}

// The statuses of the analysis histories, in the order of their ids.
std::vector<std::string> history_statuses(const fs::path& db_file) {
    db::ConnectOptions o;
    o.path = db_file.string();
    o.flags = SQLITE_OPEN_READONLY;
    auto conn = db::Connection::open(o);
    if (!conn) return {"<" + conn.error().message() + ">"};
    std::vector<std::string> statuses;
    auto q = (*conn)->query("SELECT status FROM project_analysis_histories ORDER BY id", {},
                            [&](const db::Row& r) -> Status {
                                TW_ASSIGN_OR_RETURN(std::string s, r.text("status"));
                                statuses.push_back(s);
                                return {};
                            });
    if (!q) return {"<" + q.error().message() + ">"};
    return statuses;
}

// What a disk that is full at start does to either mode: nothing is asked and nothing deleted,
// and the start ends naming the database and SQLite's cause. With space again, every project
// is still there.
TEST(DatabaseStart, AFullDiskEndsTheStartAndLeavesTheDatabaseAsItIs) {
    Sandbox box;
    SmallDisk disk(box.cache());
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk.why();
    {
        Program first(box, {"--autostart"}, "first");
        Page page(box.socket());
        ASSERT_TRUE(page.connected()) << first.err();
        ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
        for (const char* name : {"alpha", "beta"}) {
            write_file(box.root() / name / "a.c", "int a;\n");
            Json registered = call(page, "register_project",
                                   local_registration((box.root() / name).string(), "NotGit"));
            ASSERT_TRUE(registered.contains("ok")) << registered;
        }
    }
    {
        // The last connection to close checkpoints and removes the -wal and -shm files.
        db::ConnectOptions o;
        o.path = box.db_file().string();
        auto conn = db::Connection::open(o);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE((*conn)->execute_script("SELECT count(*) FROM sqlite_master").ok());
    }
    ASSERT_FALSE(fs::exists(box.db_file().string() + "-wal"));
    ASSERT_FALSE(fs::exists(box.db_file().string() + "-shm"));
    disk.fill();

    const struct {
        const char* name;
        std::vector<std::string> args;
    } modes[] = {{"window", {}}, {"cli", missing_target_cli_args(box)}};
    for (const auto& mode : modes) {
        Program run(box, mode.args, mode.name);
        EXPECT_EQ(run.wait(30s), 1) << mode.name;
        const std::string said = run.out() + run.err();
        EXPECT_TRUE(contains(said, "while opening the database " + box.db_file().string()))
            << mode.name << "\n"
            << said;
        EXPECT_TRUE(contains(said, "disk I/O error")) << mode.name << "\n" << said;
        EXPECT_FALSE(contains(said, "Initialize the DB")) << mode.name << "\n" << said;
    }
    disk.free();
    EXPECT_EQ(project_names(box.db_file()), (std::vector<std::string>{"alpha", "beta"}));
}

// Two copies with their own cache and runtime folders but one DATABASE_URL are one copy: the
// later start is handed to the first (window mode) or ends with exit code 1 (command line).
TEST(DatabaseStart, ASecondCopyOnTheSameDatabaseIsASecondStart) {
    Sandbox first_box, second_box;
    const fs::path shared = first_box.root() / "shared.sqlite3";
    const std::string url = "DATABASE_URL=" + shared.string();
    Program first(first_box, {"--autostart"}, "first", {url});
    Page page(first_box.socket());
    ASSERT_TRUE(page.connected()) << first.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();

    Program second(second_box, {"--autostart"}, "second", {url});
    EXPECT_EQ(second.wait(), 0) << second.out() << second.err();
    EXPECT_TRUE(page.log_record("Twinscope, [\"" TWINSCOPE_BINARY "\", \"--autostart\"]"));
    Program cli(second_box, missing_target_cli_args(second_box), "cli", {url});
    EXPECT_EQ(cli.wait(), 1);
    EXPECT_TRUE(contains(cli.err(), "Twinscope is already running")) << cli.err();
    EXPECT_FALSE(fs::exists(second_box.db_file()));

    struct stat st {};
    ASSERT_EQ(::stat((shared.string() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(first.running());
}

// A second copy that names the first one's database through a symbolic or a hard link is a
// second start too: it neither opens the file (a hard link would give it a WAL of its own) nor
// deletes the first copy's live "analyzing" row. Through a symbolic link it is handed to the
// first copy; a hard link leads to no file that names the first copy's socket, and the start
// says on standard error that the running copy could not be reached.
TEST(DatabaseStart, ASecondCopyThroughALinkIsASecondStart) {
    Sandbox first_box;
    const fs::path shared = first_box.root() / "shared.sqlite3";
    Program first(first_box, {"--autostart"}, "first", {"DATABASE_URL=" + shared.string()});
    Page page(first_box.socket());
    ASSERT_TRUE(page.connected()) << first.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
    // A run of the first copy in progress.
    sql(shared,
        "INSERT INTO projects (created_at, updated_at, name, directory_path, encoding) "
        "VALUES ('t', 't', 'p', '/p', 'UTF-8');"
        "INSERT INTO project_analysis_histories (created_at, updated_at, project_id, status, "
        "log_filepath, version) VALUES ('t', 't', 1, 'analyzing', 'a.log', '1');");

    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool handed_over;
    } links[] = {
        {"symlink", [&](const fs::path& at) { fs::create_symlink(shared, at); }, true},
        {"hardlink", [&](const fs::path& at) { fs::create_hard_link(shared, at); }, false},
    };
    for (const auto& link : links) {
        Sandbox second_box;
        const fs::path other = second_box.root() / "other.sqlite3";
        link.make(other);
        const std::string url = "DATABASE_URL=" + other.string();
        Program second(second_box, {"--autostart"}, "second", {url});
        EXPECT_EQ(second.wait(), 0) << link.name << second.out() << second.err();
        if (link.handed_over) {
            EXPECT_TRUE(page.log_record("Twinscope, [\"" TWINSCOPE_BINARY "\", \"--autostart\"]"))
                << link.name;
        } else {
            EXPECT_TRUE(contains(second.err(), "another copy holds " +
                                                   fs::canonical(other).string() +
                                                   " but could not be reached"))
                << second.err();
        }
        Program cli(second_box, missing_target_cli_args(second_box), "cli", {url});
        EXPECT_EQ(cli.wait(), 1) << link.name;
        EXPECT_TRUE(contains(cli.err(), "Twinscope is already running")) << cli.err();
        EXPECT_FALSE(fs::exists(other.string() + "-wal")) << link.name;
        EXPECT_EQ(history_statuses(shared), std::vector<std::string>{"analyzing"}) << link.name;
    }
    EXPECT_TRUE(first.running());
}

// A second start whose running copy holds the cache folder's lock but cannot be reached (it
// names no socket there) still ends as a second start, and says why on standard error: it ends
// before its logger exists.
TEST(DatabaseStart, ASecondStartThatCannotReachTheHolderSaysSo) {
    Sandbox box;
    fs::create_directories(box.cache());
    const fs::path lock = box.cache() / "twinscope.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Program second(box, {"--autostart"}, "second");
    EXPECT_EQ(second.wait(), 0);
    ::close(fd);
    EXPECT_TRUE(
        contains(second.err(), "another copy holds " + lock.string() + " but could not be reached"))
        << second.err();
    EXPECT_FALSE(fs::exists(box.db_file()));
}

// A database folder that is missing or read-only fails the database's set-up like any other
// database failure: after the logger (a record in the log), under "failed to setup db", and in
// command-line mode with exit code 1 and no dialog.
TEST(DatabaseStart, AnUnusableDatabaseFolderIsADatabaseFailure) {
    Sandbox box;
    const fs::path read_only = box.root() / "ro";
    fs::create_directories(read_only);
    bool mounted = ::mount("tmpfs", read_only.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
    if (mounted) {
        sql(read_only / "db.sqlite3", "CREATE TABLE t (x);");
        mounted =
            ::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    struct Case {
        const char* name;
        fs::path db;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"missing folder", box.root() / "no-folder" / "db.sqlite3", "cannot be opened"}};
    if (mounted)
        cases.push_back({"read-only file system", read_only / "db.sqlite3", "cannot be written"});
    for (const Case& c : cases) {
        Program run(box, missing_target_cli_args(box), "run", {"DATABASE_URL=" + c.db.string()});
        EXPECT_EQ(run.wait(30s), 1) << c.name;
        const std::string said = run.out() + run.err();
        EXPECT_TRUE(contains(said, "failed to setup db")) << c.name << "\n" << said;
        EXPECT_TRUE(contains(said, c.reason)) << c.name << "\n" << said;
        EXPECT_FALSE(contains(said, "Application startup failed")) << c.name << "\n" << said;
        EXPECT_TRUE(contains(box.log(), "failed to setup db")) << c.name;
    }
    EXPECT_FALSE(fs::exists(box.root() / "no-folder"));
    if (mounted) ::umount2(read_only.c_str(), MNT_DETACH);
    if (!mounted) GTEST_SKIP() << "a read-only tmpfs cannot be mounted here";
}

// A database location that is a FIFO or a link to a device is named as what it is, in either
// mode, without waiting on it, and left as it is.
TEST(DatabaseStart, ADatabaseThatIsNotARegularFileIsNamedSoAndLeftAlone) {
    Sandbox box;
    const fs::path fifo = box.root() / "fifo.sqlite3";
    const fs::path device = box.root() / "null.sqlite3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", device);
    const struct {
        const char* name;
        fs::path db;
        const char* kind;
    } cases[] = {{"fifo", fifo, "a FIFO"}, {"device", device, "a character device"}};
    for (const auto& c : cases) {
        for (bool cli : {false, true}) {
            std::vector<std::string> args =
                cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
            Program run(box, args, "run", {"DATABASE_URL=" + c.db.string()});
            EXPECT_EQ(run.wait(30s), 1) << c.name << cli;
            const std::string said = run.out() + run.err();
            EXPECT_TRUE(contains(said, c.db.string() + " is not a regular file: it is " + c.kind))
                << c.name << "\n"
                << said;
            EXPECT_FALSE(contains(said, "disk I/O error")) << c.name << "\n" << said;
            EXPECT_FALSE(contains(said, "Initialize the DB")) << c.name << "\n" << said;
        }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(fs::read_symlink(device), "/dev/null");
    for (const char* companion : {"-wal", "-shm", ".lock"}) {
        EXPECT_FALSE(fs::exists(fifo.string() + companion)) << companion;
        EXPECT_FALSE(fs::exists(device.string() + companion)) << companion;
    }
}

// A DATABASE_URL with a password, from the `.env` file of the working folder, is named without
// the password in every text and record of the failed start.
TEST(DatabaseStart, ADatabaseUrlIsNamedWithoutItsPassword) {
    Sandbox box;
    write_file(box.root() / ".env", "DATABASE_URL=postgres://app:secret@localhost:5432/app\n");
    for (bool cli : {false, true}) {
        std::vector<std::string> args =
            cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
        Program run(box, args, "run", {"TWINSCOPE_DOTENV_PATH"});
        EXPECT_EQ(run.wait(30s), 1) << cli;
        const std::string said = run.out() + run.err();
        EXPECT_TRUE(contains(said, "postgres://app:***@localhost:5432/app")) << said;
        EXPECT_FALSE(contains(said, "secret")) << said;
    }
    EXPECT_TRUE(contains(box.log(), "failed to setup db"));
    EXPECT_FALSE(contains(box.log(), "secret"));
}

// Without XDG_RUNTIME_DIR the single-instance folder lies in the shared temporary folder, where
// another user may have made it first. The start goes on in a private folder under the user's
// cache folder, says why, and a later start still meets the first there.
TEST(DatabaseStart, AnotherUsersInstanceFolderDoesNotStopTheStart) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    Sandbox box;
    const fs::path tmp = box.root() / "tmp";
    const fs::path taken = tmp / fmt::format("com.twinscope.app-{}", ::geteuid());
    fs::create_directories(taken);
    ASSERT_EQ(::chown(taken.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::vector<std::string> no_runtime = {"XDG_RUNTIME_DIR", "TMPDIR=" + tmp.string()};

    Program first(box, {"--autostart"}, "first", no_runtime);
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << first.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
    EXPECT_TRUE(eventually([&] { return contains(first.out(), taken.string()); })) << first.out();
    const fs::path own = box.root() / "xdg-cache" / "com.twinscope.app" / "instance";
    EXPECT_TRUE(fs::exists(own / "instance.sock"));

    // Another cache folder and database: only the single-instance folder can meet the first.
    std::vector<std::string> elsewhere = no_runtime;
    elsewhere.push_back("TW_APP_CACHE_DIR=" + (box.root() / "cache2").string());
    Program second(box, {"--autostart"}, "second", elsewhere);
    EXPECT_EQ(second.wait(), 0) << second.out() << second.err();
    EXPECT_TRUE(page.log_record("Twinscope, [\"" TWINSCOPE_BINARY "\", \"--autostart\"]"));
    EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace tw::test
