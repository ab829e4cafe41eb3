// What start-up trusts of the folders and files it meets, by their owner: the user's own lock
// notes whatever mode their disk shows (a umask of 002, a disk without Unix modes), never a cache
// folder or a settings file of another user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "engine_page.h"
#include "mounted_folder.h"
#include "program.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// A user other than the test's: only root can act for one.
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

void give(const fs::path& path, const OtherUser& user) {
    ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The first line of `text` that holds `part`; empty without one.
std::string line_with(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t start = text.rfind('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       text.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
}

const std::string kHandedOver = "Twinscope, [\"" TWINSCOPE_BINARY "\", \"--autostart\"]";

// The notes a start takes the lock on are its own, whatever mode the disk shows them with: a
// store kept under umask 002 (notes 0664 in a private folder), or on a data drive without Unix
// modes (exFAT, NTFS mounted with umask=000, every file 0777). The copy starts; later starts with
// runtime folders of their own are handed to it through the cache folder's note and through the
// database's; a command-line run uses the same store.
TEST(OwnStore, TheUsersNotesServeWhateverModeTheDiskShows) {
    enum class Disk { Umask002, ExFat, Ntfs };
    const struct {
        const char* name;
        Disk disk;
    } cases[] = {{"notes 0664 in a 0700 folder", Disk::Umask002},
                 {"exFAT, umask=000", Disk::ExFat},
                 {"NTFS, umask=000", Disk::Ntfs}};
    std::vector<std::string> skipped;
    for (const auto& c : cases) {
        Sandbox box;
        const fs::path store = box.root() / "store";
        std::optional<FuseDisk> disk;
        if (c.disk == Disk::Umask002) {
            fs::create_directories(store);
            fs::permissions(store, fs::perms(0700));
        } else {
            disk.emplace(c.disk == Disk::ExFat ? FuseDisk::Kind::ExFat : FuseDisk::Kind::Ntfs,
                         box.root() / "images", store);
            if (!disk->mounted()) {
                skipped.push_back(std::string(c.name) + ": " + disk->why());
                continue;
            }
        }
        const fs::path cache = store / "cache";
        const fs::path db = cache / "twinscope.sqlite3";
        if (c.disk == Disk::Umask002) {
            fs::create_directories(cache);
            for (const fs::path& note :
                 {cache / "twinscope.lock", fs::path(db.string() + ".lock")}) {
                write_file(note, "");
                fs::permissions(note, fs::perms(0664));
            }
        }
        const std::string in_store = "TW_APP_CACHE_DIR=" + cache.string();
        Program first(box, {"--autostart"}, "first", {in_store});
        Page page(box.socket());
        ASSERT_TRUE(page.connected()) << c.name << first.out() << first.err();
        ASSERT_EQ(page.attach("main").value("attached", ""), "main") << c.name << first.err();

        // Other runtime folders: only the notes lead these starts to the first copy.
        Sandbox by_cache_box, by_database_box;
        Program by_cache(by_cache_box, {"--autostart"}, "by-cache", {in_store});
        EXPECT_EQ(by_cache.wait(), 0) << c.name << by_cache.err();
        EXPECT_TRUE(page.log_record(kHandedOver)) << c.name;
        Program by_database(by_database_box, {"--autostart"}, "by-database",
                            {"DATABASE_URL=" + db.string()});
        EXPECT_EQ(by_database.wait(), 0) << c.name << by_database.err();
        EXPECT_TRUE(page.log_record(kHandedOver)) << c.name;
        page.send(Json{{"tray", "quit"}});
        EXPECT_EQ(first.wait(), 0) << c.name << first.err();

        const fs::path repo = box.root() / "repo";
        git_repo_with(repo, {{"a.c", "int a;\n"}});
        Program cli(box, cli_args(box, repo), "cli", {in_store});
        auto engine = EnginePage::attach_when_ready(box.socket());
        ASSERT_TRUE(engine) << c.name << cli.out();
        EngineScript script;
        script.output = [](const EngineRun& run) { return analyzed_output(run, {}); };
        EngineRun run = engine->play(script);
        EXPECT_FALSE(run.failure) << c.name << *run.failure;
        EXPECT_EQ(cli.wait(40s), 0) << c.name << cli.out();
    }
    if (!skipped.empty()) {
        std::string why;
        for (const std::string& s : skipped) why += s + "; ";
        GTEST_SKIP() << "not tested here: " << why;
    }
}

// A cache folder that another user made first (a fixed path in a shared folder, or the default
// one) is his: the start ends naming it before it reads or writes anything there, so neither his
// `.env` (whose DATABASE_URL names a file of the user's) nor his folder is touched, in either
// mode. A link of the user's that leads there is judged by the folder it leads to; one that
// leads to a folder of the user's own is used as before.
TEST(OwnStore, AnotherUsersCacheFolderIsNeverUsed) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    enum class Way { Named, Default, LinkToHis, LinkToOwn };
    const struct {
        const char* name;
        Way way;
    } cases[] = {{"TW_APP_CACHE_DIR", Way::Named},
                 {"the default cache folder", Way::Default},
                 {"a link of the user's to his folder", Way::LinkToHis},
                 {"a link of the user's to the user's folder", Way::LinkToOwn}};
    for (const auto& c : cases) {
        for (bool cli : {false, true}) {
            Sandbox box;
            fs::permissions(box.root(), fs::perms(0755));
            const fs::path precious = box.root() / "precious.txt";
            write_file(precious, "the user's notes\n");
            fs::path folder = box.root() / "his";
            std::vector<std::string> changes;
            fs::path named = folder;
            if (c.way == Way::Default) {
                folder = box.root() / "xdg-cache" / "com.twinscope.app";
                named = folder;
                changes = {"TW_APP_CACHE_DIR"};
            } else if (c.way != Way::Named) {
                named = box.root() / "link";
                changes = {"TW_APP_CACHE_DIR=" + named.string()};
            } else {
                changes = {"TW_APP_CACHE_DIR=" + named.string()};
            }
            fs::create_directories(folder);
            if (c.way != Way::Named && c.way != Way::Default)
                fs::create_directory_symlink(folder, named);
            const bool his = c.way != Way::LinkToOwn;
            if (his) {
                write_file(folder / ".env", "DATABASE_URL=" + precious.string() + "\n");
                give(folder / ".env", *other);
                give(folder, *other);
            }
            std::vector<std::string> args =
                cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
            Program run(box, args, "run", changes);
            if (!his) {
                Page page(box.socket());
                ASSERT_TRUE(page.connected()) << c.name << run.out() << run.err();
                EXPECT_EQ(page.attach("main").value("attached", ""), "main");
                page.send(Json{{"tray", "quit"}});
                EXPECT_EQ(run.wait(), 0) << c.name << run.err();
                EXPECT_TRUE(fs::exists(folder / "twinscope.sqlite3")) << c.name;
                break;  // the same in command-line mode: nothing of another user is near
            }
            EXPECT_EQ(run.wait(), 1) << c.name << cli << run.out() << run.err();
            std::string said = "the cache folder \"" + named.string() + "\"";
            if (named != folder) said += " (which leads to \"" + folder.string() + "\")";
            said += fmt::format(" belongs to user id {}, not to this user (0); it is not used",
                                other->uid);
            EXPECT_TRUE(contains(run.err(), said)) << c.name << cli << "\n" << run.err();
            EXPECT_EQ(read_file(precious), "the user's notes\n") << c.name << cli;
            EXPECT_EQ(entries(folder), std::set<std::string>{".env"}) << c.name << cli;
        }
    }
}

// The user's own cache folder inside a folder of another user's, who could rename it away once
// it was judged and put his own (his `.env`, his database) in its place: the start ends naming
// the folder on the way before it reads (the `.env` there names a database) or writes anything in
// the cache folder, in either mode,
// whether the folder is named, reached through a link of the user's or the default one. A
// root-owned sticky folder or a folder of the user's open to all (as a disk without Unix modes
// shows it) on the way is the user's to use.
TEST(OwnStore, ACacheFolderWhoseWayAnotherUserOwnsIsNeverUsed) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    enum class Way { Named, Link, Default, Sticky, OpenToAll };
    const struct {
        const char* name;
        Way way;
    } cases[] = {{"TW_APP_CACHE_DIR in his folder", Way::Named},
                 {"a link of the user's into his folder", Way::Link},
                 {"the default cache folder in his folder", Way::Default},
                 {"in a root-owned sticky folder", Way::Sticky},
                 {"in a folder of the user's open to all", Way::OpenToAll}};
    for (const auto& c : cases) {
        for (bool cli : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (cli ? ", command line" : ", window"));
            Sandbox box;
            const fs::path his = box.root() / "his";
            fs::path folder = his / "mine";
            fs::path named = folder;
            std::vector<std::string> changes;
            if (c.way == Way::Link) {
                named = box.root() / "link";
                fs::create_directories(folder);
                fs::create_directory_symlink(folder, named);
            } else if (c.way == Way::Default) {
                folder = his / "xdg-cache" / "com.twinscope.app";
                named = folder;
                changes = {"TW_APP_CACHE_DIR", "XDG_CACHE_HOME=" + (his / "xdg-cache").string()};
            } else if (c.way == Way::Sticky || c.way == Way::OpenToAll) {
                folder = box.root() / "shared" / "mine";
                named = folder;
            }
            if (changes.empty()) changes = {"TW_APP_CACHE_DIR=" + named.string()};
            fs::create_directories(folder);
            const fs::path by_env = box.root() / "by-env.sqlite3";
            write_file(folder / ".env", "DATABASE_URL=" + by_env.string() + "\n");
            const bool refused = c.way != Way::Sticky && c.way != Way::OpenToAll;
            if (refused) give(his, *other);
            if (!refused)
                fs::permissions(box.root() / "shared",
                                fs::perms(c.way == Way::Sticky ? 01777 : 0777));

            std::vector<std::string> args =
                cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
            Program run(box, args, "run", changes);
            if (!refused) {
                if (cli) {
                    EXPECT_EQ(run.wait(30s), 1);
                    EXPECT_TRUE(contains(run.out(), "Failed to read directory")) << run.out();
                } else {
                    Page page(box.socket());
                    ASSERT_TRUE(page.connected()) << run.out() << run.err();
                    EXPECT_EQ(page.attach("main").value("attached", ""), "main");
                    page.send(Json{{"tray", "quit"}});
                    EXPECT_EQ(run.wait(), 0) << run.err();
                }
                EXPECT_TRUE(fs::exists(by_env));  // its .env was read
                continue;
            }
            EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
            const std::string said = fmt::format(
                "the cache folder \"{}\" lies in the folder \"{}\", which belongs to user id {}, "
                "not to this user (0); it is not used",
                named.string(), his.string(), other->uid);
            EXPECT_TRUE(contains(run.err(), said)) << said << "\n" << run.err();
            EXPECT_FALSE(fs::exists(by_env));
            EXPECT_EQ(entries(folder), std::set<std::string>{".env"});
        }
    }
}

// A runtime folder inside a folder of another user's is not the user's either: the start uses
// the fallback in the cache folder and says why at WARN, and a later start meets it there.
TEST(OwnStore, ARuntimeFolderWhoseWayAnotherUserOwnsGivesWayToTheFallback) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    Sandbox box;
    const fs::path his = box.root() / "his";
    const fs::path runtime = his / "run";
    fs::create_directories(runtime);
    give(his, *other);
    const std::string in_his = "XDG_RUNTIME_DIR=" + runtime.string();
    const fs::path fallback = box.root() / "xdg-cache" / "com.twinscope.app" / "instance";
    Program first(box, {"--autostart"}, "first", {in_his});
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << first.out() << first.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << first.err();
    EXPECT_TRUE(fs::exists(fallback / "instance.sock"));
    EXPECT_FALSE(fs::exists(runtime / "com.twinscope.app"));
    Program second(box, {"--autostart"}, "second", {in_his});
    EXPECT_EQ(second.wait(), 0) << second.err();
    EXPECT_TRUE(page.log_record(kHandedOver));
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(first.wait(), 0) << first.err();
    const std::string said = fmt::format(
        "the single-instance folder cannot be used (the single-instance folder \"{}\" lies in the "
        "folder \"{}\", which belongs to user id {}, not to this user (0); it is not used); "
        "using {} instead",
        (runtime / "com.twinscope.app").string(), his.string(), other->uid, fallback.string());
    EXPECT_TRUE(contains(line_with(box.log(), said), "[WARN][twinscope]")) << box.log();
}

// A way that steps into another user's folder and back out with ".." is his too: he can put a
// link where his folder is, and its ".." is then a folder of his. The cache folder is refused
// before anything is written in it; the runtime folder gives way to the fallback.
TEST(OwnStore, AWayBackOutOfAnotherUsersFolderIsHis) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    Sandbox box;
    const fs::path his = box.root() / "his";
    fs::create_directories(his);
    give(his, *other);
    const fs::path cache = his / ".." / "mine" / "cache";
    Program refused(box, {"--autostart"}, "refused", {"TW_APP_CACHE_DIR=" + cache.string()});
    EXPECT_EQ(refused.wait(), 1) << refused.out() << refused.err();
    const std::string said = fmt::format(
        "the cache folder \"{}\" lies in the folder \"{}\", which belongs to user id {}, not to "
        "this user (0); it is not used",
        cache.string(), his.string(), other->uid);
    EXPECT_TRUE(contains(refused.err(), said)) << said << "\n" << refused.err();
    EXPECT_FALSE(fs::exists(box.root() / "mine" / "cache" / "twinscope.sqlite3"));

    const fs::path runtime = his / ".." / "run-mine";
    Program run(box, {"--autostart"}, "run", {"XDG_RUNTIME_DIR=" + runtime.string()});
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << run.out() << run.err();
    ASSERT_EQ(page.attach("main").value("attached", ""), "main") << run.err();
    EXPECT_FALSE(fs::exists(box.root() / "run-mine"));
    EXPECT_TRUE(
        fs::exists(box.root() / "xdg-cache" / "com.twinscope.app" / "instance" / "instance.sock"));
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(run.wait(), 0) << run.err();
}

// A missing name does not end the judging when a ".." after it climbs back out: once the user
// made that name, the way goes on into folders that exist, here another user's. The bridge
// socket and the cache folder are refused and the log folder is not used, before anything is
// made there or on the way.
TEST(OwnStore, AWayBackOutOfAMissingNameIsJudgedOnward) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    Sandbox box;
    const fs::path his = box.root() / "his";
    fs::create_directories(his);
    give(his, *other);
    const fs::path climb = box.root() / "none" / "deeper" / ".." / "..";

    const fs::path socket = climb / "his" / "bridge.sock";
    Program bridge(box, {"--autostart"}, "bridge", {"TWINSCOPE_BRIDGE_SOCKET=" + socket.string()});
    EXPECT_EQ(bridge.wait(), 1) << bridge.out() << bridge.err();
    const std::string socket_said =
        fmt::format("the bridge socket \"{}\" lies in the folder \"{}\", which belongs to user id "
                    "{}, not to this user (0)",
                    socket.string(), his.string(), other->uid);
    EXPECT_TRUE(contains(bridge.err(), socket_said)) << socket_said << "\n" << bridge.err();

    const fs::path cache = climb / "his" / "cache";
    Program cached(box, {"--autostart"}, "cached", {"TW_APP_CACHE_DIR=" + cache.string()});
    EXPECT_EQ(cached.wait(), 1) << cached.out() << cached.err();
    EXPECT_TRUE(contains(cached.err(), "lies in the folder \"" + his.string() + "\""))
        << cached.err();

    const fs::path data = climb / "his" / "data";
    Program logged(box, {"--autostart"}, "logged", {"XDG_DATA_HOME=" + data.string()});
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << logged.out() << logged.err();
    EXPECT_EQ(page.attach("main").value("attached", ""), "main");
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(logged.wait(), 0) << logged.err();
    EXPECT_TRUE(contains(line_with(logged.err(), "lies in the folder \"" + his.string() + "\""),
                         "the program runs without a log file"))
        << logged.err();

    EXPECT_TRUE(fs::is_empty(his));
    EXPECT_FALSE(fs::exists(box.root() / "none"));
}

// A cache folder whose way cannot be looked at is not known to be the user's: here a folder of
// another user's at the end of the user's own tree, whose resolved path is past PATH_MAX while
// the system reaches it through the user's short links. And a missing cache folder in his folder
// is refused before anything is made there.
TEST(OwnStore, ACacheFolderWhoseWayIsUnjudgedOrHisIsNeitherUsedNorMade) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    Sandbox box;
    fs::path deep = box.root() / "t";
    fs::create_directories(deep);
    const fs::path was = fs::current_path();  // each name is made from the one before
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    std::vector<fs::path> steps;
    for (int i = 0; i < 18; ++i) {
        steps.push_back(fmt::format("d{:02}{}", i, std::string(246, 'x')));
        fs::create_directory(steps.back());
        ASSERT_EQ(::chdir(steps.back().c_str()), 0);
    }
    ASSERT_EQ(::chdir(was.c_str()), 0);
    auto chain = [&](size_t from, size_t to) {
        fs::path p;
        for (size_t i = from; i < to; ++i) p /= steps[i];
        return p;
    };
    fs::create_directory_symlink(chain(9, 17), box.root() / "t" / chain(0, 9) / "l2");
    fs::create_directory_symlink(box.root() / "t" / chain(0, 9), box.root() / "l1");
    const fs::path ev = box.root() / "l1" / "l2" / "ev";
    fs::create_directory(ev);
    give(ev, *other);
    const fs::path his_missing = box.root() / "his";
    fs::create_directory(his_missing);
    give(his_missing, *other);

    const struct {
        fs::path cache;
        std::string said;
        fs::path left_empty;
    } cases[] = {
        {ev / "cache",
         fmt::format("the cache folder \"{}\" is not used: the way to it cannot be judged: File "
                     "name too long",
                     (ev / "cache").string()),
         ev},
        {his_missing / "mine" / "cache",
         fmt::format("the cache folder \"{}\" lies in the folder \"{}\", which belongs to user "
                     "id {}",
                     (his_missing / "mine" / "cache").string(), his_missing.string(), other->uid),
         his_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache.string());
        Program run(box, {"--autostart"}, "run", {"TW_APP_CACHE_DIR=" + c.cache.string()});
        EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
        EXPECT_TRUE(contains(run.err(), c.said)) << c.said << "\n" << run.err();
        EXPECT_TRUE(fs::is_empty(c.left_empty));
    }
}

// The log folder and the bridge socket's folder are judged like the cache folder. A log folder
// in another user's folder, a link or another user's file at the log file's name: the start says
// so on standard error and runs without a log file, writing nothing there. A bridge socket in his
// folder ends the start. The user's own log folder reached through the user's link is used.
TEST(OwnStore, TheLogAndTheBridgeSocketAreNeverAnotherUsers) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    enum class Planted { HisDataFolder, LinkAtLog, HisLogFile, OwnLinkedData };
    const struct {
        const char* name;
        Planted planted;
        std::string said;
    } cases[] = {
        {"the data folder in his folder", Planted::HisDataFolder,
         "logs\" lies in the folder"},
        {"a link at the log file's name", Planted::LinkAtLog, "is a link; it is not followed"},
        {"his log file, open to all", Planted::HisLogFile, "belongs to another user"},
        {"the user's link to his own data folder", Planted::OwnLinkedData, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const fs::path his = box.root() / "his";
        fs::create_directories(his);
        const fs::path kept = box.root() / "kept.txt";
        write_file(kept, "the user's own file\n");
        fs::path data = box.root() / "data";
        const fs::path logs = data / "com.twinscope.app" / "logs";
        fs::create_directories(logs);
        if (c.planted == Planted::HisDataFolder) {
            data = his / "data";
            fs::create_directories(data / "com.twinscope.app" / "logs");
            fs::create_symlink(kept, data / "com.twinscope.app" / "logs" / "Twinscope.log");
        } else if (c.planted == Planted::LinkAtLog) {
            fs::create_symlink(kept, logs / "Twinscope.log");
        } else if (c.planted == Planted::HisLogFile) {
            write_file(logs / "Twinscope.log", "");
            fs::permissions(logs / "Twinscope.log", fs::perms(0666));
            give(logs / "Twinscope.log", *other);
        } else {
            fs::create_directory_symlink(data, box.root() / "data-link");
            data = box.root() / "data-link";
        }
        give(his, *other);
        Program run(box, {"--autostart"}, "run", {"XDG_DATA_HOME=" + data.string()});
        Page page(box.socket());
        ASSERT_TRUE(page.connected()) << run.out() << run.err();
        EXPECT_EQ(page.attach("main").value("attached", ""), "main");
        page.send(Json{{"tray", "quit"}});
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_EQ(read_file(kept), "the user's own file\n");
        if (c.said.empty()) {
            EXPECT_TRUE(contains(read_file(logs / "Twinscope.log"), "page bridge listening"));
            continue;
        }
        EXPECT_TRUE(contains(line_with(run.err(), c.said), "the program runs without a log file"))
            << run.err();
        if (c.planted == Planted::HisLogFile) {
            EXPECT_EQ(read_file(logs / "Twinscope.log"), "");
        }
    }

    Sandbox box;
    const fs::path his = box.root() / "his";
    fs::create_directories(his);
    give(his, *other);
    const fs::path socket = his / "bridge.sock";
    Program run(box, {"--autostart"}, "run", {"TWINSCOPE_BRIDGE_SOCKET=" + socket.string()});
    EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
    const std::string said =
        fmt::format("the bridge socket \"{}\" lies in the folder \"{}\", which belongs to user id "
                    "{}, not to this user (0)",
                    socket.string(), his.string(), other->uid);
    EXPECT_TRUE(contains(run.err(), said)) << said << "\n" << run.err();
    EXPECT_TRUE(fs::is_empty(his));
}

// The runtime folder's single-instance folder and its fallback in the cache folder were both
// made first by another user: the start ends, in either mode, naming the fallback and why it
// was refused, not only that the single instance could not be claimed.
TEST(OwnStore, ARefusedInstanceFolderIsNamedWithItsReason) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    for (bool cli : {false, true}) {
        Sandbox box;
        const fs::path runtime = box.runtime() / "com.twinscope.app";
        const fs::path fallback = box.root() / "xdg-cache" / "com.twinscope.app" / "instance";
        for (const fs::path& taken : {runtime, fallback}) {
            fs::create_directories(taken);
            give(taken, *other);
        }
        std::vector<std::string> args =
            cli ? missing_target_cli_args(box) : std::vector<std::string>{"--autostart"};
        Program run(box, args, "run");
        EXPECT_EQ(run.wait(), 1) << cli << run.out() << run.err();
        for (const std::string& said :
             {std::string("failed to claim the single instance"),
              "failed to prepare the single-instance folder " + fallback.string(),
              fmt::format("{} belongs to user id {}, not to this user (0)", fallback.string(),
                          other->uid)})
            EXPECT_TRUE(contains(run.err(), said)) << cli << said << "\n" << run.err();
        EXPECT_TRUE(fs::is_empty(fallback)) << cli;
    }
}

// Another user's `.env` is never loaded, wherever it is met: in the user's cache folder, found
// upward from the working folder, or named by TWINSCOPE_DOTENV_PATH. The start goes on without it
// and a WARN names the file; the same file of the user's own (or root's) is loaded as before.
TEST(OwnStore, AnotherUsersSettingsFileIsNeverLoaded) {
    auto other = other_user();
    if (!other) GTEST_SKIP() << "needs root and another user";
    enum class Where { CacheFolder, Upward, Named };
    const struct {
        const char* name;
        Where where;
    } cases[] = {{"the cache folder's", Where::CacheFolder},
                 {"one found upward", Where::Upward},
                 {"the one TWINSCOPE_DOTENV_PATH names", Where::Named}};
    for (const auto& c : cases) {
        for (bool his : {true, false}) {
            Sandbox box;
            fs::path file = box.cache() / ".env";
            std::vector<std::string> changes;
            if (c.where == Where::Upward) {
                file = box.root() / ".env";  // the working folder
                changes = {"TWINSCOPE_DOTENV_PATH"};
            } else if (c.where == Where::Named) {
                file = box.root() / "settings.env";
                changes = {"TWINSCOPE_DOTENV_PATH=" + file.string()};
            }
            const fs::path elsewhere = box.root() / "elsewhere.sqlite3";
            write_file(file, "TWINSCOPE_INSIDE_USER_ID=from-the-file\nDATABASE_URL=" +
                                 elsewhere.string() + "\n");
            if (his) give(file, *other);

            Program run(box, {"--autostart"}, "run", changes);
            Page page(box.socket());
            ASSERT_TRUE(page.connected()) << c.name << run.out() << run.err();
            ASSERT_EQ(page.attach("main").value("attached", ""), "main") << c.name;
            EXPECT_EQ(call(page, "wt_get_inside_user_id")["ok"], his ? "" : "from-the-file")
                << c.name << his;
            EXPECT_EQ(fs::exists(elsewhere), !his) << c.name << his;
            const std::string said = fmt::format(
                "the settings file \"{}\" belongs to user id {}, not to this user (0); it was not "
                "loaded",
                file.string(), other->uid);
            EXPECT_EQ(contains(run.out(), said), his) << c.name << his << run.out();
            EXPECT_EQ(contains(line_with(box.log(), said), "[WARN][twinscope]"), his)
                << c.name << his << box.log();
            page.send(Json{{"tray", "quit"}});
            EXPECT_EQ(run.wait(), 0) << c.name << run.err();
        }
    }
}

}  // namespace
}  // namespace tw::test
