// The real program where start-up meets the world around the database: a full disk under the
// cache folder, a second copy that reaches the same database through DATABASE_URL, and a
// single-instance folder that another user made first.
#include <gtest/gtest.h>
#include <pwd.h>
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
