// The real program where start-up meets the world around the database: a full disk under the
// cache folder, a second copy that reaches the same database through DATABASE_URL (by the same
// path or through a link), a database folder that is missing or read-only, a location that is
// not a regular file or that holds a password, a single-instance folder, a lock note or a socket
// of another user, a database named like the copy's own lock, and a database folder replaced by
// a restored copy while a copy runs.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/sqlite.h"
#include "program.h"
#include "registration_args.h"
#include "shell/single_instance.h"
#include "util/posix_file.h"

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

// A user other than the test's, for what another local user can do: only root can act as one.
struct OtherUser {
    uid_t uid;
    gid_t gid;
};
std::optional<OtherUser> other_user() {
    if (::geteuid() != 0) return std::nullopt;
    for (const char* name : {"twinscope-ssh-test", "nobody"})
        if (const passwd* p = ::getpwnam(name)) return OtherUser{p->pw_uid, p->pw_gid};
    return std::nullopt;
}

// A Unix socket that another user listens on, in a folder of that user's; received() tells what
// every connection to it sent, once it has stopped.
class OthersSocket {
  public:
    OthersSocket(const OtherUser& user, const fs::path& folder) : path_(folder / "s.sock") {
        fs::create_directories(folder);
        ::chown(folder.c_str(), user.uid, user.gid);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        int ready[2], stop[2], sent[2];
        // Close-on-exec: programs started later must not keep an end open.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 ||
            ::pipe2(sent, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the test's other threads may hold locks.
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(sent[0]);
            if (::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(10);
            int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(listener, 8) != 0)
                ::_exit(11);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                pollfd fds[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 || fds[1].revents) ::_exit(0);
                int peer = ::accept(listener, nullptr, nullptr);
                pollfd in{peer, POLLIN, 0};
                char buf[4096];
                ssize_t n;
                while (::poll(&in, 1, 2000) > 0 && (n = ::read(peer, buf, sizeof buf)) > 0)
                    (void)!::write(sent[1], buf, size_t(n));
                ::close(peer);
            }
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(sent[1]);
        stop_ = stop[1];
        sent_ = sent[0];
        char byte;
        listening_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~OthersSocket() { (void)received(); }
    bool listening() const { return listening_; }
    const fs::path& path() const { return path_; }

    std::string received() {
        if (pid_ <= 0) return "";
        ::close(stop_);
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::read(sent_, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
        ::close(sent_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return all;
    }

  private:
    fs::path path_;
    pid_t pid_ = -1;
    int stop_ = -1, sent_ = -1;
    bool listening_ = false;
};

// A lock note as a running copy leaves it, naming `socket`, its lock held (by this test) while
// the object lives.
class HeldNote {
  public:
    HeldNote(const fs::path& note, const fs::path& socket, mode_t mode = 0600)
        : fd_(::open(note.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode)) {
        std::string line = socket.string() + "\n";
        ok_ = fd_ >= 0 && ::fchmod(fd_, mode) == 0 &&
              ::write(fd_, line.data(), line.size()) == ssize_t(line.size()) &&
              ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldNote() { ::close(fd_); }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }

  private:
    int fd_;
    bool ok_ = false;
};

// Holds a database file's lock as a running copy holds it: the one byte far past SQLite's locks.
bool hold_as_running_copy(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_start = off_t(1) << 62;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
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
// says on standard error that the running copy could not be reached and fails: it did nothing.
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
        EXPECT_EQ(second.wait(), link.handed_over ? 0 : 1)
            << link.name << second.out() << second.err();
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
// before its logger exists. Having done nothing, it fails.
TEST(DatabaseStart, ASecondStartThatCannotReachTheHolderSaysSo) {
    Sandbox box;
    fs::create_directories(box.cache());
    const fs::path lock = box.cache() / "twinscope.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Program second(box, {"--autostart"}, "second");
    EXPECT_EQ(second.wait(), 1);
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

// Without XDG_RUNTIME_DIR and with TMPDIR naming a folder that does not exist yet, the start
// makes the single-instance folder there instead of ending on the temporary folder's lookup.
TEST(DatabaseStart, AMissingTemporaryFolderDoesNotStopTheStart) {
    Sandbox box;
    const fs::path tmp = box.root() / "no-such-tmp";
    Program program(box, {"--autostart"}, "first", {"XDG_RUNTIME_DIR", "TMPDIR=" + tmp.string()});
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << program.out() << program.err();
    EXPECT_EQ(page.attach("main").value("attached", ""), "main") << program.err();
    EXPECT_TRUE(program.running());
}

// In a shared sticky folder another user can make the lock note first (mode 0666), name a
// socket of his own in it and hold its lock, or also make the database and hold its lock: a start
// that believed the note would take itself for a second copy and send him its arguments. The
// cache folder's note likewise, in a cache folder that another user can write. Such a note is
// never believed: the start says so and ends with exit code 1, in either mode, and nothing
// reaches the other user. Only a note read to hand the start over is judged: these are all held.
TEST(DatabaseStart, ALockNoteOfAnotherUserIsNeverTrusted) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    enum class Planted { DatabaseNote, HeldDatabase, CacheNote };
    const struct {
        const char* name;
        Planted planted;
    } cases[] = {{"the database's note", Planted::DatabaseNote},
                 {"the note of a database he holds", Planted::HeldDatabase},
                 {"the cache folder's note", Planted::CacheNote}};
    for (const auto& c : cases) {
        for (bool cli : {false, true}) {
            Sandbox box;
            fs::permissions(box.root(), fs::perms(0755));
            const fs::path shared = box.root() / "shared";
            fs::create_directories(shared);
            // Sticky and open to all; the other user's own, as a folder of a shared disk. A cache
            // folder of his is refused before its note is looked at: the user's own here.
            if (c.planted != Planted::CacheNote) {
                ASSERT_EQ(::chown(shared.c_str(), other->uid, other->gid), 0);
            }
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            OthersSocket theirs(*other, box.root() / "theirs");
            ASSERT_TRUE(theirs.listening());
            const fs::path db = shared / "team.sqlite3";
            std::vector<std::string> changes = {"DATABASE_URL=" + db.string()};
            fs::path note = db.string() + ".lock";
            if (c.planted == Planted::CacheNote) {
                changes = {"TW_APP_CACHE_DIR=" + shared.string()};
                note = shared / "twinscope.lock";
            }
            UniqueFd db_lock;
            if (c.planted == Planted::HeldDatabase) {
                db_lock = UniqueFd(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
                ASSERT_EQ(::fchmod(db_lock.get(), 0666), 0);
                ASSERT_EQ(::fchown(db_lock.get(), other->uid, other->gid), 0);
                ASSERT_TRUE(hold_as_running_copy(db_lock.get()));
            }
            HeldNote planted(note, theirs.path(), 0666);
            ASSERT_TRUE(planted.ok());
            ASSERT_EQ(::fchown(planted.fd(), other->uid, other->gid), 0);

            std::vector<std::string> args =
                cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
            Program run(box, args, "run", changes);
            EXPECT_EQ(run.wait(30s), 1) << c.name << cli << run.err();
            // Command-line mode says it in its log on standard output.
            EXPECT_TRUE(contains(run.out() + run.err(),
                                 fmt::format("the lock note {} belongs to user id {}, not to this "
                                             "user (0); it is not trusted",
                                             note.string(), other->uid)))
                << c.name << cli << "\n"
                << run.err();
            EXPECT_FALSE(contains(run.out(), "Failed to read directory")) << c.name;
            EXPECT_EQ(theirs.received(), "") << c.name << cli;
        }
    }
}

// Every path that hands a start over connects only to a socket that this user listens on: the
// single-instance folder's socket, and those that the database's note, the cache folder's note
// and the note beside a database that another process holds name. Another user's socket there
// receives nothing; the start says why and fails.
TEST(DatabaseStart, AStartIsHandedOnlyToASocketOfTheSameUser) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    enum class Way { InstanceFolder, DatabaseNote, CacheNote, HeldDatabase };
    const struct {
        const char* name;
        Way way;
    } cases[] = {{"single-instance folder", Way::InstanceFolder},
                 {"database note", Way::DatabaseNote},
                 {"cache folder note", Way::CacheNote},
                 {"database held by another process", Way::HeldDatabase}};
    for (const auto& c : cases) {
        Sandbox box;
        fs::permissions(box.root(), fs::perms(0755));
        OthersSocket theirs(*other, box.root() / "theirs");
        ASSERT_TRUE(theirs.listening());
        const fs::path db = box.root() / "db.sqlite3";
        const fs::path instance = box.runtime() / "com.twinscope.app";
        std::unique_ptr<HeldNote> note;
        UniqueFd db_lock;
        std::string said = "another copy holds ";
        switch (c.way) {
            case Way::InstanceFolder:
                fs::create_directories(instance);
                fs::permissions(instance, fs::perms(0700));
                note = std::make_unique<HeldNote>(instance / "instance.lock", "");
                fs::rename(theirs.path(), instance / "instance.sock");
                said += (instance / "instance.lock").string();
                break;
            case Way::DatabaseNote:
                note = std::make_unique<HeldNote>(db.string() + ".lock", theirs.path());
                said += db.string() + ".lock";
                break;
            case Way::CacheNote:
                fs::create_directories(box.cache());
                note = std::make_unique<HeldNote>(box.cache() / "twinscope.lock", theirs.path());
                said += (box.cache() / "twinscope.lock").string();
                break;
            case Way::HeldDatabase: {
                db_lock = UniqueFd(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                ASSERT_TRUE(hold_as_running_copy(db_lock.get()));
                note = std::make_unique<HeldNote>(db.string() + ".lock", theirs.path());
                said += db.string();
                break;
            }
        }
        ASSERT_TRUE(note->ok()) << c.name;
        Program run(box, {"--autostart"}, "run", {"DATABASE_URL=" + db.string()});
        EXPECT_EQ(run.wait(30s), 1) << c.name << run.err();
        EXPECT_TRUE(contains(run.err(), said)) << c.name << "\n" << run.err();
        EXPECT_TRUE(contains(run.err(), fmt::format("is listened on by user id {}, not by this "
                                                    "user (0); nothing was handed to it",
                                                    other->uid)))
            << c.name << "\n"
            << run.err();
        EXPECT_EQ(theirs.received(), "") << c.name;
    }
}

// A database named like a lock that the copy itself holds (the cache folder's, the
// single-instance folder's) has that lock for its note: the copy is the only one and runs, in
// either mode, and a later start on the same database is handed to it. A database that is such
// a lock is refused.
TEST(DatabaseStart, ADatabaseNamedLikeTheCopysOwnLockIsItsOnlyCopy) {
    const struct {
        const char* name;
        std::function<fs::path(const Sandbox&)> database;
    } cases[] = {
        {"cache folder's lock", [](const Sandbox& b) { return b.cache() / "twinscope"; }},
        {"single-instance lock",
         [](const Sandbox& b) { return b.runtime() / "com.twinscope.app" / "instance"; }},
    };
    for (const auto& c : cases) {
        Sandbox box, later_box;
        const std::string url = "DATABASE_URL=" + c.database(box).string();
        {
            Program cli(box, missing_target_cli_args(box), "cli", {url});
            EXPECT_EQ(cli.wait(30s), 1) << c.name;
            EXPECT_FALSE(contains(cli.err(), shell::kAnotherCopyRunning)) << c.name << cli.err();
            EXPECT_TRUE(contains(cli.out(), "Failed to read directory")) << c.name << cli.out();
        }
        Program first(box, {"--autostart"}, "first", {url});
        Page page(box.socket());
        ASSERT_TRUE(page.connected()) << c.name << first.err();
        ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
        Program later(later_box, {"--autostart"}, "later", {url});
        EXPECT_EQ(later.wait(), 0) << c.name << later.err();
        EXPECT_TRUE(page.log_record("Twinscope, [\"" TWINSCOPE_BINARY "\", \"--autostart\"]"))
            << c.name;
        EXPECT_TRUE(first.running()) << c.name;
    }
    // A database that is such a lock itself is refused, never reset (command-line mode resets
    // without asking): the lock stays the copy's.
    const struct {
        const char* name;
        std::function<fs::path(const Sandbox&)> lock;
    } locks[] = {
        {"cache folder's lock", [](const Sandbox& b) { return b.cache() / "twinscope.lock"; }},
        {"single-instance lock",
         [](const Sandbox& b) { return b.runtime() / "com.twinscope.app" / "instance.lock"; }},
    };
    for (const auto& l : locks) {
        Sandbox box;
        Program cli(box, missing_target_cli_args(box), "cli",
                    {"DATABASE_URL=" + l.lock(box).string()});
        EXPECT_EQ(cli.wait(30s), 1) << l.name;
        EXPECT_TRUE(
            contains(cli.out() + cli.err(),
                     l.lock(box).string() + " is a lock file of this running copy, not a database"))
            << l.name << cli.out() << cli.err();
        EXPECT_FALSE(contains(cli.out(), "Initialize the DB")) << l.name;
        EXPECT_FALSE(fs::exists(l.lock(box).string() + "-wal")) << l.name;
    }
}

// A database that is another of the program's own files (the settings file that keeps the
// secret key, the log) is refused likewise, never reset: the file stays as it was.
TEST(DatabaseStart, ADatabaseThatIsTheProgramsOwnFileIsRefused) {
    const struct {
        const char* what;
        std::function<fs::path(const Sandbox&)> file;
    } cases[] = {
        {"settings file", [](const Sandbox& b) { return b.cache() / ".env"; }},
        {"log file", [](const Sandbox& b) { return b.log_file(); }},
    };
    for (const auto& c : cases) {
        Sandbox box;
        const fs::path file = c.file(box);
        write_file(file, "# kept\n");
        Program cli(box, missing_target_cli_args(box), "cli", {"DATABASE_URL=" + file.string()});
        EXPECT_EQ(cli.wait(30s), 1) << c.what;
        EXPECT_TRUE(contains(cli.out() + cli.err(),
                             file.string() + " is the program's " + c.what + ", not a database"))
            << c.what << cli.out() << cli.err();
        EXPECT_TRUE(contains(read_file(file), "# kept")) << c.what;
        EXPECT_FALSE(fs::exists(file.string() + "-wal")) << c.what;
    }
}

// The lock files of another running copy, and the companions SQLite keeps beside its database,
// are refused likewise: a command-line run that resets without asking would delete them under
// the copy that holds them (its rows in the `-wal` with them).
TEST(DatabaseStart, AnotherCopysLockOrDatabaseCompanionIsRefusedAsADatabase) {
    Sandbox holder_box, box;
    Program holder(holder_box, {"--autostart"}, "holder");
    Page page(holder_box.socket());
    ASSERT_TRUE(page.connected()) << holder.err();
    const std::string db = holder_box.db_file().string();
    const fs::path kept = box.root() / "kept.sqlite3";
    for (const char* name : {"", "-journal", "-wal"})
        sql(kept.string() + name, "CREATE TABLE t (x);");
    auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const struct {
        fs::path file;
        std::string said;
    } cases[] = {
        {holder_box.cache() / "twinscope.lock", " is a lock file held by another process"},
        {db + ".lock", " is a lock file held by another process"},
        {db + "-wal", " belongs to the database " + db},
        {db + "-shm", " belongs to the database " + db},
        // The note of which file those belong to, which the holder rewrites.
        {db + "-walowner", " belongs to the database " + db},
        // A database of its own under such a name is still the owner's journal to SQLite,
        // which would delete it.
        {kept.string() + "-journal", " belongs to the database " + kept.string()},
        {kept.string() + "-wal", " belongs to the database " + kept.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        ASSERT_TRUE(fs::exists(c.file));
        const ino_t before = inode(c.file);
        Program cli(box, missing_target_cli_args(box), "cli", {"DATABASE_URL=" + c.file.string()});
        EXPECT_EQ(cli.wait(30s), 1);
        EXPECT_TRUE(contains(cli.out() + cli.err(), c.file.string() + c.said))
            << cli.out() << cli.err();
        EXPECT_EQ(inode(c.file), before);  // the same file, not a new one in its place
        EXPECT_FALSE(fs::exists(c.file.string() + "-wal"));
    }
    EXPECT_TRUE(holder.running());
}

// A file that holds a database is the user's database whatever else stands around it: one named
// like a journal beside an unrelated text file of that name, one that a backup script holds a
// flock on. Either mode uses it and its projects are still there.
TEST(DatabaseStart, AFileThatHoldsADatabaseIsUsedWhateverItsNameOrAnothersFlock) {
    const struct {
        const char* name;
        const char* file;
        bool flocked;
    } cases[] = {
        {"named like a journal", "notes-journal", false},
        {"under a backup script's flock", "team.sqlite3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const fs::path db = box.root() / "w" / c.file;
        fs::create_directories(db.parent_path());
        const std::string url = "DATABASE_URL=" + db.string();
        {
            Program first(box, {"--autostart"}, "first", {url});
            Page page(box.socket());
            ASSERT_TRUE(page.connected()) << first.err();
            ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
            write_file(box.root() / "alpha" / "a.c", "int a;\n");
            ASSERT_TRUE(call(page, "register_project",
                             local_registration((box.root() / "alpha").string(), "NotGit"))
                            .contains("ok"));
        }
        write_file(box.root() / "w" / "notes", "a text file, no database\n");
        UniqueFd backup(::open(db.c_str(), O_RDONLY | O_CLOEXEC));
        if (c.flocked) {
            ASSERT_EQ(::flock(backup.get(), LOCK_SH | LOCK_NB), 0);
        }
        {
            Program window(box, {"--autostart"}, "window", {url});
            Page page(box.socket());
            ASSERT_TRUE(page.connected()) << window.out() << window.err();
            EXPECT_EQ(page.attach("main").value("attached", ""), "main") << window.err();
        }
        Program cli(box, missing_target_cli_args(box), "cli", {url});
        EXPECT_EQ(cli.wait(30s), 1);
        EXPECT_TRUE(contains(cli.out(), "Failed to read directory")) << cli.out() << cli.err();
        EXPECT_FALSE(contains(cli.out() + cli.err(), "not a database")) << cli.out() << cli.err();
        EXPECT_EQ(project_names(db), std::vector<std::string>{"alpha"});
    }
}

// A start refused before it uses the database leaves nothing it made: no journal beside another
// database, no database where the settings file belongs.
TEST(DatabaseStart, ARefusedStartLeavesNothingItMade) {
    Sandbox box;
    const fs::path other = box.root() / "other.sqlite3";
    sql(other, "CREATE TABLE t (x);");
    const struct {
        fs::path file;
        std::string said;
    } cases[] = {
        {other.string() + "-journal", " belongs to the database " + other.string()},
        {other.string() + "-walowner", " belongs to the database " + other.string()},
        {box.cache() / ".env", " is the program's settings file, not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        for (bool cli : {false, true}) {
            std::vector<std::string> args =
                cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
            Program run(box, args, "run", {"DATABASE_URL=" + c.file.string()});
            EXPECT_EQ(run.wait(30s), 1) << cli;
            EXPECT_TRUE(contains(run.out() + run.err(), c.file.string() + c.said))
                << run.out() << run.err();
            for (const char* made : {"", "-wal", "-shm", "-journal", ".lock"})
                EXPECT_FALSE(fs::exists(c.file.string() + made)) << made << " " << cli;
        }
    }
}

// The note beside a database replaces only a note: a file of the user's that shares its name (a
// database "x-walowner", which may itself be in use by a running copy) or the name of its
// temporary is left as it is, and the start on "x" runs without a note, saying so.
TEST(DatabaseStart, TheDatabasesNoteReplacesNothingButANote) {
    Sandbox box;
    const fs::path db = box.root() / "w" / "x";
    const fs::path named_like_note = db.string() + "-walowner";
    fs::create_directories(db.parent_path());
    sql(named_like_note, "CREATE TABLE t (x); INSERT INTO t VALUES ('kept');");
    const fs::path like_temporary = named_like_note.string() + ".new";
    write_file(like_temporary, "my notes\n");
    {
        Program window(box, {"--autostart"}, "window", {"DATABASE_URL=" + db.string()});
        Page page(box.socket());
        ASSERT_TRUE(page.connected()) << window.out() << window.err();
        EXPECT_EQ(page.attach("main").value("attached", ""), "main") << window.err();
        EXPECT_TRUE(contains(window.out(),
                             named_like_note.string() + " is not a note of the program's"))
            << window.out();
    }
    db::ConnectOptions o;
    o.path = named_like_note.string();
    auto conn = db::Connection::open(o);
    ASSERT_TRUE(conn.ok());
    std::string rows;
    auto q = (*conn)->query("SELECT x FROM t", {}, [&](const db::Row& r) -> Status {
        TW_ASSIGN_OR_RETURN(rows, r.text("x"));
        return {};
    });
    ASSERT_TRUE(q.ok()) << q.error().long_form();
    EXPECT_EQ(rows, "kept");
    EXPECT_EQ(read_file(like_temporary), "my notes\n");
    for (const auto& entry : fs::directory_iterator(db.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos)
            << entry.path();  // no temporary of the note's is left behind
}

// While a copy runs on dir/team.sqlite3, `dir` is moved away and a restored copy put in its
// place. A later start on the same location holds the restored file and runs; the first copy,
// whose file is the moved one, writes nothing to the restored file: it says so, in its answer
// and in a log record, rather than share the file with the other copy.
TEST(DatabaseStart, ACopyWritesOnlyTheFileItHoldsTheLockOn) {
    Sandbox first_box, second_box;
    const fs::path dir = first_box.root() / "dir";
    const fs::path moved = first_box.root() / "dir.moved";
    fs::create_directories(dir);
    const fs::path db = dir / "team.sqlite3";
    const std::string url = "DATABASE_URL=" + db.string();
    Program first(first_box, {"--autostart"}, "first", {url});
    Page page(first_box.socket());
    ASSERT_TRUE(page.connected()) << first.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
    auto registered = [&](Page& by, const char* name) {
        write_file(first_box.root() / name / "a.c", "int a;\n");
        return call(by, "register_project",
                    local_registration((first_box.root() / name).string(), "NotGit"));
    };
    ASSERT_TRUE(registered(page, "alpha").contains("ok"));

    fs::rename(dir, moved);
    fs::create_directories(dir);
    sql(moved / "team.sqlite3", "VACUUM INTO '" + db.string() + "'");
    Program second(second_box, {"--autostart"}, "second", {url});
    Page second_page(second_box.socket());
    ASSERT_TRUE(second_page.connected()) << second.out() << second.err();
    ASSERT_EQ(second_page.attach("main").value("attached", ""), "main") << second.err();

    const std::string refusal = "the database file " + db.string() +
                                " is no longer the file this copy holds (it was moved or replaced";
    Json beta = registered(page, "beta");
    EXPECT_TRUE(contains(beta.value("err", ""), refusal)) << beta;
    // The record may have come before the answer.
    bool recorded = std::any_of(page.seen().begin(), page.seen().end(), [&](const Json& m) {
        return m.value("event", "") == "log://log" &&
               contains(m["payload"].value("message", ""), refusal);
    });
    EXPECT_TRUE(recorded || page.log_record(refusal));
    EXPECT_TRUE(registered(second_page, "gamma").contains("ok"));
    EXPECT_EQ(project_names(db), (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(project_names(moved / "team.sqlite3"), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(first.running());
}

// A password in the database's path is never shown: `sqlite://me:<password>@/db` (or
// `sqlite:me:<password>@/db`) names the relative path `me:<password>@/db`, which may be a FIFO, a
// folder or a file on a read-only disk; an option of the location may name it after ";" too;
// a connection string names its password as a keyword; a hard link under such a name leads to a
// running copy's file. Every text and record shows the password as `***`, in either mode.
TEST(DatabaseStart, APasswordInTheDatabasesPathIsNeverShown) {
    const std::string pw = "Pw0rdX";
    Sandbox box;
    const fs::path fifo = box.root() / ("me:" + pw + "@");
    const fs::path folder = box.root() / ("mf:" + pw + "@");
    const fs::path keyword = box.root() / ("host=localhost password=" + pw + " dbname=app");
    const fs::path read_only = box.root() / ("ro:" + pw + "@");
    fs::create_directories(fifo);
    fs::create_directories(folder / "db");
    fs::create_directories(keyword);
    fs::create_directories(read_only);
    ASSERT_EQ(::mkfifo((fifo / "db").c_str(), 0600), 0);
    bool mounted = ::mount("tmpfs", read_only.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
    if (mounted) {
        sql(read_only / "db", "CREATE TABLE t (x);");
        mounted =
            ::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    struct Case {
        std::string location;
        std::string shown;
    };
    std::vector<Case> cases = {
        {"sqlite://me:" + pw + "@/db", "me:***@/db is not a regular file: it is a FIFO"},
        {"sqlite://mf:" + pw + "@/db", "mf:***@/db is not a regular file: it is a folder"},
        {"host=localhost password=" + pw + " dbname=app",
         "host=localhost password=*** dbname=app is not a regular file: it is a folder"},
        // Without "//" the location still names the path `me:<password>@/db`.
        {"sqlite:me:" + pw + "@/db", "me:***@/db is not a regular file: it is a FIFO"},
        {"sqlite:db?mode=rw;password=" + pw,
         "invalid database location `sqlite:db?mode=rw;password=***`"},
    };
    if (mounted)
        cases.push_back({"sqlite://ro:" + pw + "@/db", "failed to open ro:***@/db for writing"});
    for (const Case& c : cases) {
        for (bool cli : {false, true}) {
            std::vector<std::string> args =
                cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
            Program run(box, args, "run", {"DATABASE_URL=" + c.location});
            EXPECT_EQ(run.wait(30s), 1) << c.location << cli;
            const std::string said = run.out() + run.err();
            EXPECT_TRUE(contains(said, c.shown)) << c.location << "\n" << said;
            EXPECT_FALSE(contains(said, pw)) << c.location << "\n" << said;
        }
    }
    if (mounted) ::umount2(read_only.c_str(), MNT_DETACH);
    EXPECT_FALSE(contains(box.log(), pw));

    // A hard link to a running copy's database reaches no note of it: the line that says so
    // names the path without its password.
    Sandbox first_box, second_box;
    const fs::path shared = first_box.root() / "shared.sqlite3";
    Program first(first_box, {"--autostart"}, "first", {"DATABASE_URL=" + shared.string()});
    Page page(first_box.socket());
    ASSERT_TRUE(page.connected()) << first.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
    fs::create_directories(second_box.root() / ("h:" + pw + "@"));
    fs::create_hard_link(shared, second_box.root() / ("h:" + pw + "@") / "db.sqlite3");
    const std::string url = "DATABASE_URL=sqlite://h:" + pw + "@/db.sqlite3";
    for (bool cli : {false, true}) {
        std::vector<std::string> args =
            cli ? missing_target_cli_args(second_box) : std::vector<std::string>{"--autostart"};
        Program second(second_box, args, "second", {url});
        EXPECT_EQ(second.wait(), 1) << second.err();
        const std::string said = second.out() + second.err();
        EXPECT_TRUE(contains(said, "another copy holds " +
                                       fs::canonical(second_box.root()).string() +
                                       "/h:***@/db.sqlite3 but could not be reached"))
            << said;
        EXPECT_FALSE(contains(said, pw)) << said;
    }
    EXPECT_FALSE(contains(second_box.log(), pw));
    if (!mounted) GTEST_SKIP() << "a read-only tmpfs cannot be mounted here";
}

// The note beside a database whose path holds a password cannot be written (a folder stands at
// its name): the warning names it as the location spells it, the password as `***`.
TEST(DatabaseStart, ANoteBesideAPathWithAPasswordIsNamedWithoutIt) {
    const std::string pw = "Pw0rdN";
    Sandbox box;
    const fs::path folder = box.root() / ("me:" + pw + "@");
    fs::create_directories(folder / "db-walowner");
    Program run(box, {"--autostart"}, "run", {"DATABASE_URL=sqlite://me:" + pw + "@/db"});
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << run.out() << run.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << run.err();
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(run.wait(), 0) << run.err();
    const std::string said = run.out() + run.err() + box.log();
    EXPECT_TRUE(contains(said, "failed to write the note of the database's log: " +
                                   fs::canonical(box.root()).string() + "/me:***@/db-walowner"))
        << said;
    EXPECT_FALSE(contains(said, pw)) << said;
}

// Every spelling of a password in a location is read as the opening reads it and hidden in
// every text of either mode: stdout, stderr and the log. Each password is "Zq9" and "Wx8" around
// what used to end the masking early, so neither half may show. The location's path is a folder
// (the start fails naming it), or an option of its query is unknown.
TEST(DatabaseStart, EverySpellingOfAPasswordIsHiddenInEveryText) {
    struct Case {
        std::string location;
        std::string folder;  // what the location names, made a folder; none for a bad option
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"sqlite://me:Zq9#Wx8@/db", "me:Zq9#Wx8@/db", "me:***@/db is not a regular file"},
        {"sqlite://me:Zq9/Wx8@/db", "me:Zq9/Wx8@/db", "me:***@/db is not a regular file"},
        {"sqlite://me:Zq9?Wx8@/db", "me:Zq9?Wx8@/db", "me:***@/db is not a regular file"},
        {"sqlite://me:Zq9@Wx8@/db", "me:Zq9@Wx8@/db", "me:***@/db is not a regular file"},
        {"sqlite:me:Zq9 ;'\"Wx8@/db", "me:Zq9 ;'\"Wx8@/db", "me:***@/db is not a regular file"},
        {"host=db password=\"Zq9 Wx8\" dbname=app", "host=db password=\"Zq9 Wx8\" dbname=app",
         "host=db password=\"***\" dbname=app is not a regular file"},
        {"host=db password='Zq9 \\'Wx8' dbname=app", "host=db password='Zq9 \\'Wx8' dbname=app",
         "host=db password='***' dbname=app is not a regular file"},
        {"host=db PASSWORD=Zq9#Wx8 dbname=app", "host=db PASSWORD=Zq9#Wx8 dbname=app",
         "host=db PASSWORD=*** dbname=app is not a regular file"},
        {"Server=db;Password=Zq9 Wx8;Database=app", "Server=db;Password=Zq9 Wx8;Database=app",
         "Server=db;Password=***;Database=app is not a regular file"},
        {"Server=db; pwd = Zq9/Wx8 ;Database=app", "Server=db; pwd = Zq9/Wx8 ;Database=app",
         "Server=db; pwd = ***;Database=app is not a regular file"},
        {"sqlite:db?Password=Zq9#Wx8", "", "unknown option `Password=***`"},
        {"sqlite:db?mode=rw&pwd=Zq9 Wx8&cache=shared", "", "unknown option `pwd=***`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        Sandbox box;
        if (!c.folder.empty()) fs::create_directories(box.root() / c.folder);
        for (bool cli : {false, true}) {
            std::vector<std::string> args =
                cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
            Program run(box, args, "run", {"DATABASE_URL=" + c.location});
            EXPECT_EQ(run.wait(30s), 1) << cli;
            const std::string said = run.out() + run.err();
            EXPECT_TRUE(contains(said, c.shown)) << cli << "\n" << said;
            for (const char* half : {"Zq9", "Wx8"}) {
                EXPECT_FALSE(contains(said, half)) << cli << "\n" << said;
                EXPECT_FALSE(contains(box.log(), half)) << cli << "\n" << box.log();
            }
        }
    }
    // A start that succeeds, and a second start handed over to it, say no password either.
    const std::string location = "sqlite://me:Zq9/?#@ Wx8@/db.sqlite3";
    Sandbox box, later_box;
    fs::create_directories(box.root() / "me:Zq9/?#@ Wx8@");
    fs::create_directories(later_box.root() / "me:Zq9/?#@ Wx8@");
    fs::remove(later_box.root() / "me:Zq9/?#@ Wx8@");
    fs::create_directory_symlink(box.root() / "me:Zq9/?#@ Wx8@",
                                 later_box.root() / "me:Zq9/?#@ Wx8@");
    Program first(box, {"--autostart"}, "first", {"DATABASE_URL=" + location});
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << first.out() << first.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
    EXPECT_TRUE(fs::exists(box.root() / "me:Zq9/?#@ Wx8@" / "db.sqlite3"));
    Program later(later_box, {"--autostart"}, "later", {"DATABASE_URL=" + location});
    EXPECT_EQ(later.wait(), 0) << later.err();
    for (const std::string& said :
         {first.out() + first.err(), later.out() + later.err(), box.log(), later_box.log()})
        for (const char* half : {"Zq9", "Wx8"}) EXPECT_FALSE(contains(said, half)) << said;
}

// A path resolved from a location with a password (its real path, the database it would be the
// journal of) may merge or drop the password's text: `//`, `/./`, `/../` or a link among its
// components. Texts name it through the location, the password hidden.
TEST(DatabaseStart, APasswordIsHiddenInThePathsResolvedFromTheLocation) {
    const struct {
        std::string location;
        std::string link;  // a folder link the location passes through, when any
        std::string file;  // where the location leads
        std::string said;
    } cases[] = {
        {"sqlite://me:Zq9//Wx8@/db", "", "me:Zq9/Wx8@/db", "/me:***@/db is a lock file held"},
        {"sqlite://me:Zq9/./Wx8@/db", "", "me:Zq9/Wx8@/db", "/me:***@/db is a lock file held"},
        {"sqlite://me:Zq9/../Wx8@/db", "", "Wx8@/db", "/me:***@/db is a lock file held"},
        {"sqlite://me:Zq9/Wx8@/db", "me:Zq9", "dir/Wx8@/db", "/me:***@/db is a lock file held"},
        {"sqlite://me:Zq9//Wx8@/x.sqlite3-journal", "", "me:Zq9/Wx8@/x.sqlite3-journal",
         "/me:***@/x.sqlite3-journal belongs to the database "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        Sandbox box;
        fs::create_directories(box.root() / "me:Zq9");
        if (!c.link.empty()) {
            fs::remove(box.root() / c.link);
            fs::create_directory_symlink(box.root() / "dir", box.root() / c.link);
        }
        const fs::path file = box.root() / c.file;
        fs::create_directories(file.parent_path());
        const bool journal = c.file.ends_with("-journal");
        if (journal) sql(file.parent_path() / "x.sqlite3", "CREATE TABLE t (x);");
        write_file(file, "notes\n");
        // A lock file of another process, where the path is not refused as a journal.
        UniqueFd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!journal) {
            ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        }
        const std::string root = fs::canonical(box.root()).string();
        for (bool cli : {false, true}) {
            std::vector<std::string> args =
                cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
            Program run(box, args, "run", {"DATABASE_URL=" + c.location});
            EXPECT_EQ(run.wait(30s), 1) << cli;
            const std::string said = run.out() + run.err();
            EXPECT_TRUE(contains(said, root + c.said)) << cli << "\n" << said;
            for (const char* half : {"Zq9", "Wx8"}) {
                EXPECT_FALSE(contains(said, half)) << cli << "\n" << said;
                EXPECT_FALSE(contains(box.log(), half)) << cli << "\n" << box.log();
            }
        }
        EXPECT_TRUE(contains(read_file(file), "notes"));
    }
}

// A socket that listens but never accepts, its queue already full: a connection that waits for
// room there waits as long as it lives.
class FullSocket {
  public:
    explicit FullSocket(const fs::path& path)
        : path_(path), listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_un addr = address();
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 0) != 0)
            return;
        for (int i = 0; i < 8 && !full_; ++i) {
            UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
                pending_.push_back(std::move(peer));
            else
                full_ = errno == EAGAIN;
        }
        ::lstat(path_.c_str(), &made_);
    }
    bool full() const { return full_; }
    // Still there, and still the file this socket made.
    bool intact() const {
        struct stat st {};
        return ::lstat(path_.c_str(), &st) == 0 && st.st_ino == made_.st_ino;
    }

  private:
    sockaddr_un address() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        return addr;
    }
    fs::path path_;
    UniqueFd listener_;
    std::vector<UniqueFd> pending_;
    struct stat made_ {};
    bool full_ = false;
};

// A live socket whose queue is full at the bridge's path is someone's: start-up is refused at
// once, without waiting for it to accept, and the socket stays.
TEST(BridgeSocket, ALiveSocketWithAFullQueueIsRefusedAtOnceAndLeftAlone) {
    Sandbox box;
    FullSocket theirs(box.socket());
    ASSERT_TRUE(theirs.full());
    Program run(box, {"--autostart"});
    EXPECT_EQ(run.wait(10s), 1) << run.err();
    for (const std::string& said :
         {"failed to listen on the page bridge socket \"" + box.socket().string() + "\"",
          std::string("another program listens on it")})
        EXPECT_TRUE(contains(run.err(), said)) << run.err();
    EXPECT_TRUE(theirs.intact());
}

// A second start whose running copy's socket has a full queue gives up after a short while and
// ends as a second start that could not reach the copy, with exit code 1 in either mode.
TEST(BridgeSocket, ASecondStartDoesNotWaitOnACopyWhoseQueueIsFull) {
    for (bool cli : {false, true}) {
        Sandbox box;
        const fs::path instance = box.runtime() / "com.twinscope.app";
        fs::create_directories(instance);
        fs::permissions(box.runtime(), fs::perms(0700));
        fs::permissions(instance, fs::perms(0700));
        HeldNote note(instance / "instance.lock", "");
        ASSERT_TRUE(note.ok());
        FullSocket busy(instance / "instance.sock");
        ASSERT_TRUE(busy.full());
        std::vector<std::string> args =
            cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
        Program second(box, args, "second");
        EXPECT_EQ(second.wait(15s), 1) << cli << second.err();
        EXPECT_TRUE(contains(second.err(), "another copy holds " +
                                               (instance / "instance.lock").string() +
                                               " but could not be reached"))
            << second.err();
        EXPECT_TRUE(busy.intact());
    }
}

// The program under strace with `trace` options (its calls named there written to `name`.trace
// as they happen); its standard output and error go to `name`.out. Killed at the end when it
// still runs. The exit code is the program's.
class Traced {
  public:
    Traced(const Sandbox& box, const std::vector<std::string>& trace,
           const std::vector<std::string>& args, const std::string& name = "traced")
        : out_(box.root() / (name + ".out")), trace_(box.root() / (name + ".trace")) {
        fs::create_directories(box.runtime());
        fs::permissions(box.runtime(), fs::perms::owner_all);
        std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq",          "-e",
                                         "signal=none",     "-o", trace_.string()};
        argv.insert(argv.end(), trace.begin(), trace.end());
        argv.push_back(TWINSCOPE_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = box.environment();
        std::vector<char*> argp = exec_pointers(argv), envp = exec_pointers(env);
        const std::string cwd = box.root().string();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
    }
    ~Traced() {
        if (code_) return;
        // The program is the tracer's child; the tracer ends with it.
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                               "/children");
        for (pid_t child; children >> child;) ::kill(child, SIGKILL);
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        return wait_for_exit(pid_, code_, timeout);
    }
    std::string out() const { return read_file(out_); }
    std::string trace() const { return read_file(trace_); }

  private:
    fs::path out_, trace_;
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// Another copy publishes its live socket at the bridge's path between this start's probe of a
// stale socket there and what it does next (each connect is held 2 s once done): the live socket
// is not the file found stale, so it stays, and the start fails as one that finds another
// program listening there. A round whose swap came too late for the hold (a loaded machine) is
// run again.
TEST(BridgeSocket, ALiveSocketPublishedAfterTheProbeOfAStaleOneIsKept) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    constexpr auto kHold = 2s;
    auto bound_at = [&](const fs::path& path) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    for (int round = 1;; ++round) {
        ASSERT_LE(round, 3) << "the live socket never came within the hold of the probe";
        Sandbox box;
        fs::create_directories(box.socket().parent_path());
        bound_at(box.socket());  // closed at once: a socket file nobody listens on
        Traced run(
            box,
            {"-e", "trace=connect", "-e",
             fmt::format("inject=connect:delay_exit={}", std::chrono::microseconds(kHold).count())},
            {"--autostart"});
        auto probed = [&] {
            std::istringstream lines(run.trace());
            for (std::string line; std::getline(lines, line);)
                if (contains(line, "\"" + box.socket().string() + "\"") &&
                    contains(line, "= -1 ECONNREFUSED"))
                    return true;
            return false;
        };
        // The probe's line is written as its connect returns, after the last look that missed it.
        const auto t0 = std::chrono::steady_clock::now();
        auto unseen = t0;
        for (;;) {
            const auto look = std::chrono::steady_clock::now();
            if (probed()) break;
            unseen = look;
            ASSERT_LT(look - t0, 30s) << run.trace();
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(::unlink(box.socket().c_str()), 0);
        UniqueFd theirs = bound_at(box.socket());
        ASSERT_EQ(::listen(theirs.get(), 8), 0);
        struct stat made {};
        ASSERT_EQ(::lstat(box.socket().c_str(), &made), 0);
        if (std::chrono::steady_clock::now() - unseen >= kHold) continue;

        EXPECT_EQ(run.wait(20s), 1) << run.out();
        for (const std::string& said :
             {"failed to listen on the page bridge socket \"" + box.socket().string() + "\"",
              std::string("another program listens on it")})
            EXPECT_TRUE(contains(run.out(), said)) << run.out();
        struct stat now {};
        ASSERT_EQ(::lstat(box.socket().c_str(), &now), 0) << "the live socket was removed";
        EXPECT_EQ(now.st_ino, made.st_ino) << "the live socket was replaced";
        return;
    }
}

// The program run as `user` with the sandbox's folders, which become that user's; the exit code,
// or nothing when it still runs after `timeout` (it is then killed). Its standard error goes to
// `err`.
std::optional<int> run_as(const OtherUser& user, const Sandbox& box,
                          const std::vector<std::string>& changes, const fs::path& err,
                          std::chrono::milliseconds timeout) {
    for (const char* folder : {"run", "home", "config", "data", "xdg-cache", "cache"}) {
        fs::create_directories(box.root() / folder);
        if (::chown((box.root() / folder).c_str(), user.uid, user.gid) != 0) return std::nullopt;
    }
    fs::permissions(box.runtime(), fs::perms(0700));
    std::vector<std::string> env = box.environment();
    for (const std::string& change : changes) {
        std::string name = change.substr(0, change.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(change);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = TWINSCOPE_BINARY, autostart = "--autostart";
    char* argv[] = {binary.data(), autostart.data(), nullptr};
    const std::string cwd = box.root().string();
    UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = ::open("/dev/null", O_RDWR);
        ::dup2(in, 0);
        ::dup2(in, 1);
        ::dup2(err_fd.get(), 2);
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0 ||
            ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int status = 0;; std::this_thread::sleep_for(10ms)) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// Another user's live socket at the bridge's path, in a folder open to all: this user may not
// connect to it, which says nothing of whether someone listens. It stays, and start-up fails
// naming why.
TEST(BridgeSocket, AnotherUsersSocketThatCannotBeProbedIsLeftAlone) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    Sandbox box;
    fs::permissions(box.root(), fs::perms(0755));
    const fs::path shared = box.root() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    // This test's user (root) listens; the program runs as the other user.
    const fs::path path = shared / "b.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    struct stat made {};
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);

    const fs::path err = box.root() / "other.err";
    auto code = run_as(*other, box, {"TWINSCOPE_BRIDGE_SOCKET=" + path.string()}, err, 20s);
    // A build below a folder only its owner may enter (as under /root) cannot be started so.
    if (code == 127) GTEST_SKIP() << "the other user cannot start " << TWINSCOPE_BINARY;
    EXPECT_EQ(code, 1) << read_file(err);
    for (const std::string& said :
         {"failed to listen on the page bridge socket \"" + path.string() + "\"",
          std::string("the socket there cannot be probed, so it was left as it is: Permission "
                      "denied")})
        EXPECT_TRUE(contains(read_file(err), said)) << read_file(err);
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0) << "the socket was deleted";
    EXPECT_EQ(now.st_ino, made.st_ino);
}

}  // namespace
}  // namespace tw::test
