// What the real program keeps for itself is the user's alone, whatever the user's umask and however
// open a cache folder that existed before is, and an earlier install's open files are closed at
// start, the database wherever its path leads; what a caller asks it to write where the caller
// chooses, the user's folders it makes on the way to its own, and what its children make follow
// the user's umask. A link in the store never leads that pass into a folder of the user's.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "engine_page.h"
#include "running.h"
#include "util/env.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The umask the program is started with, as a user's shell commonly sets it.
class UserUmask {
  public:
    explicit UserUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~UserUmask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

mode_t mode_of_entry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The entries below `root` that another user could reach and that are open to the group or to
// others, each with its mode. A folder closed to them hides what lies below it.
std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> open;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const mode_t mode = mode_of(it->path());
        if (mode & 077) open.push_back(fmt::format("{:o} {}", mode, it->path().string()));
        if (S_ISDIR(mode_of_entry(it->path())) && (mode & 011) == 0) it.disable_recursion_pending();
    }
    return open;
}

// Under the common umask 022: the database, logs, run folders and snapshot copies are private;
// the command-line output folder and what the engine writes there are as the umask says.
TEST(PrivateFiles, TheStoreIsPrivateAndTheCommandLineOutputFollowsTheUmask) {
    Sandbox box;
    if (snapshot_disk_too_small(box.root()))
        GTEST_SKIP() << "less than 20 GiB free: the snapshot refresh would refuse to copy";
    fs::create_directories(box.cache());
    ASSERT_EQ(::chmod(box.cache().c_str(), 0755), 0);
    const fs::path folder = box.root() / "plain";
    write_file(folder / "main.c", "int main() { return 0; }\n");
    write_file(folder / "run.c", "int run;\n");
    ASSERT_EQ(::chmod((folder / "run.c").c_str(), 0755), 0);

    UserUmask user(022);
    Program program(box,
                    {"cli-analysis", "--target-path", folder.string(), "--copy-to-local-git", "1",
                     "--language", "cf", "--cli-output-dir-path", (box.root() / "out").string()});
    auto engine = EnginePage::attach_when_ready(box.socket());
    ASSERT_TRUE(engine) << program.out() << program.err();
    const fs::path wal = box.db_file().string() + "-wal";
    EXPECT_EQ(mode_of(wal), 0600u);
    EngineScript script;
    script.output = [](const EngineRun& run) {
        auto files = analyzed_output(run, {EngineGroup{.number = 1}});
        files.push_back({run.env.value("cliOutputDirPath", "") + "/summary.json", "{}"});
        return files;
    };
    EngineRun run = engine->play(script);
    ASSERT_FALSE(run.failure) << *run.failure << program.out();
    ASSERT_TRUE(program.wait(40s));

    const std::string target = run.env.value("target", "");
    ASSERT_EQ(target.rfind((box.cache() / "local-git").string() + "/", 0), 0u) << target;
    const std::string outdir = run.env.value("outdir", "");
    EXPECT_EQ(mode_of(box.cache()), 0755u);  // the user's folder keeps its mode
    EXPECT_EQ(mode_of(box.db_file()), 0600u);
    EXPECT_EQ(mode_of(box.log_file()), 0600u);
    for (const fs::path& folder : {box.log_file().parent_path(), fs::path(target), fs::path(outdir),
                                   fs::path(outdir).parent_path().parent_path()})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    const fs::path output = box.root() / "out" / "twinscope-cli-output";
    EXPECT_EQ(mode_of(box.root() / "out"), 0755u);
    EXPECT_EQ(mode_of(output), 0755u);
    EXPECT_EQ(mode_of(output / "summary.json"), 0644u);
    EXPECT_EQ(mode_of(fs::path(target) / "main.c"), 0600u);
    EXPECT_EQ(mode_of(fs::path(target) / "run.c"), 0700u);
    EXPECT_EQ(open_to_others(box.cache()), std::vector<std::string>{});
    EXPECT_EQ(open_to_others(box.log_file().parent_path().parent_path()),
              std::vector<std::string>{});
}

// A start in window mode under the common umask that serves its main window, then quits.
void start_and_quit(const Sandbox& box, const std::vector<std::string>& changes = {}) {
    UserUmask user(022);
    Program program(box, {"--autostart"}, "run", changes);
    Page page(box.socket());
    ASSERT_TRUE(page.connected()) << program.out() << program.err();
    ASSERT_EQ(page.attach("main")["attached"], "main");
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(), 0) << program.err();
}

// A folder of the user's, open as the user's folders are: a file, a folder and a file in it.
struct UsersFolder {
    explicit UsersFolder(const fs::path& at) : root(at) {
        write_file(at / "notes.txt", "mine\n");
        write_file(at / "sub" / "deeper.txt", "mine\n");
        for (const auto& [path, mode] : modes()) fs::permissions(path, fs::perms(mode));
    }
    std::vector<std::pair<fs::path, mode_t>> modes() const {
        return {{root, 0755},
                {root / "notes.txt", 0644},
                {root / "sub", 0755},
                {root / "sub" / "deeper.txt", 0644}};
    }
    fs::path root;
};

// The privacy pass of a start never walks through a link: a link where `projects`, `local-git`
// or the log folder is, or a link among their entries, leads to a folder of the user's that
// keeps its modes.
TEST(PrivateFiles, AStartChangesNothingThroughALinkInTheStore) {
    struct Case {
        const char* what;
        fs::path (*link)(const Sandbox&);
    };
    const Case cases[] = {
        {"projects", [](const Sandbox& b) { return b.cache() / "projects"; }},
        {"local-git", [](const Sandbox& b) { return b.cache() / "local-git"; }},
        {"the log folder", [](const Sandbox& b) { return b.log_file().parent_path(); }},
        {"an entry of projects", [](const Sandbox& b) { return b.cache() / "projects" / "p"; }},
        {"an entry of the log folder",
         [](const Sandbox& b) { return b.log_file().parent_path() / "p"; }},
    };
    for (const Case& c : cases) {
        Sandbox box;
        const UsersFolder users(box.root() / "users-folder");
        const fs::path link = c.link(box);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(users.root, link);

        start_and_quit(box);
        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
        for (const auto& [path, mode] : users.modes())
            EXPECT_EQ(mode_of(path), mode) << c.what << ": " << path;
    }
}

// The database is the program's own whatever path names it: a link to a database an earlier
// build left open to others, a `sqlite://` URL through such a link, and a dangling link where the
// new database is made (a relative one, read from its own folder) lead to a private file with
// private companions, at the start that makes it and at the next. A folder is no database.
TEST(PrivateFiles, TheDatabaseIsPrivateWhereverItsPathLeads) {
    struct Case {
        const char* what;
        bool earlier_file;       // an earlier build's database is there
        std::string url_prefix;  // the DATABASE_URL form; none: the default file is the link
    };
    const Case cases[] = {{"DATABASE_URL a link", true, ""},
                          {"sqlite:// URL through a link", true, "sqlite://"},
                          {"the default file a dangling link", false, ""}};
    for (const Case& c : cases) {
        Sandbox box;
        const fs::path file = box.root() / "elsewhere" / "team.sqlite3";
        fs::create_directories(file.parent_path());
        fs::path link = box.root() / "link.sqlite3";
        std::vector<std::string> changes = {"DATABASE_URL=" + c.url_prefix + link.string()};
        if (c.earlier_file) {
            start_and_quit(box, {"DATABASE_URL=" + file.string()});
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            fs::create_symlink(file, link);
        } else {
            link = box.db_file();
            changes.clear();
            fs::create_directories(link.parent_path());
            fs::create_symlink("../elsewhere/team.sqlite3", link);
        }
        for (int start = 0; start < 2; ++start) {
            UserUmask user(022);
            Program program(box, {"--autostart"}, "run", changes);
            Page page(box.socket());
            ASSERT_TRUE(page.connected()) << c.what << program.err();
            ASSERT_EQ(page.attach("main")["attached"], "main");
            EXPECT_TRUE(fs::is_symlink(link)) << c.what;
            for (const char* suffix : {"", "-wal", "-shm"})
                EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << c.what << start << suffix;
            EXPECT_FALSE(fs::exists(link.string() + "-wal")) << c.what;
            page.send(Json{{"tray", "quit"}});
            EXPECT_EQ(program.wait(), 0) << c.what;
            ::chmod(file.c_str(), 0644);  // as an earlier build would leave it for the next start
        }
    }
    // A folder there is no database: the start fails and leaves it as it is, however named.
    Sandbox box;
    const fs::path folder = box.root() / "a-folder";
    fs::create_directories(folder);
    fs::create_directory_symlink(folder, box.root() / "folder-link");
    for (const fs::path& url : {folder, box.root() / "folder-link"}) {
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        Program program(box, {"--autostart"}, "run", {"DATABASE_URL=" + url.string()});
        EXPECT_EQ(program.wait(), 1) << url;
        EXPECT_EQ(mode_of(folder), 0755u) << url;
    }
}

// Only the program's own folders are private: the missing parents of the cache folder, of the
// default one, of the data folder and of the runtime folder are the user's, made as the umask
// says. A runtime folder the program has to make is the user's alone, as a session's is.
TEST(PrivateFiles, MissingParentsOfTheProgramsFoldersFollowTheUmask) {
    Sandbox box;
    const fs::path made = box.root() / "made";
    const fs::path cache = made / "for" / "cache";
    const fs::path xdg_cache = made / "xdg-cache" / "deeper";
    const fs::path xdg_data = made / "xdg-data" / "deeper";
    const fs::path runtime = made / "run" / "deeper";
    // Spelled with a trailing "/": still the folder named.
    start_and_quit(
        box, {"TW_APP_CACHE_DIR=" + cache.string() + "/", "XDG_DATA_HOME=" + xdg_data.string()});
    start_and_quit(box, {"TW_APP_CACHE_DIR", "XDG_CACHE_HOME=" + xdg_cache.string(),
                         "XDG_RUNTIME_DIR=" + runtime.string()});
    for (const fs::path& user_folder : {made, made / "for", made / "xdg-cache", xdg_cache,
                                        made / "xdg-data", xdg_data, made / "run"})
        EXPECT_EQ(mode_of(user_folder), 0755u) << user_folder;
    for (const fs::path& own :
         {cache, xdg_cache / "com.twinscope.app", xdg_data / "com.twinscope.app",
          xdg_data / "com.twinscope.app" / "logs", runtime, runtime / "com.twinscope.app"})
        EXPECT_EQ(mode_of(own), 0700u) << own;
    EXPECT_EQ(mode_of(cache / "twinscope.sqlite3"), 0600u);
}

class PagesUmask : public Running {};

// What a page asks to be written into a folder it names is the user's to share, as the umask says.
TEST_F(PagesUmask, WrittenFilesMadeFoldersAndTheDayExportFollowTheUmask) {
    {
        UserUmask user(022);
        start();
    }
    const fs::path root = box_.root();
    EXPECT_EQ(
        call("wt_write_file", {{"fullpath", (root / "written.txt").string()}, {"content", "x"}}),
        Json({{"ok", nullptr}}));
    EXPECT_EQ(call("wt_create_dir", {{"dirFullpath", (root / "made" / "deeper").string()}}),
              Json({{"ok", nullptr}}));
    EXPECT_EQ(
        call("download_day_analysis_histories",
             {{"projectId", 1}, {"date", "2024-01-02"}, {"outPath", (root / "day.zip").string()}},
             30s),
        Json({{"ok", nullptr}}));
    EXPECT_EQ(mode_of(root / "written.txt"), 0644u);
    EXPECT_EQ(mode_of(root / "made"), 0755u);
    EXPECT_EQ(mode_of(root / "made" / "deeper"), 0755u);
    EXPECT_EQ(mode_of(root / "day.zip"), 0644u);
}

// An install whose database, logs and folders an earlier build left open to others: the next
// start closes them, before anything is read or written there.
TEST_F(PagesUmask, AnEarlierInstallsOpenFilesArePrivateAfterAStart) {
    start();
    page_->send(Json{{"tray", "quit"}});
    ASSERT_EQ(program_->wait(), 0);
    const fs::path projects = box_.cache() / "projects";
    const fs::path logs = box_.log_file().parent_path();
    fs::create_directories(projects / "old-project" / "log");
    write_file(box_.cache() / ".env", "TW_SOME=1\n");
    write_file(projects / "old-project" / "log" / "log-1.txt", "old\n");
    const std::vector<std::pair<fs::path, mode_t>> opened = {
        {box_.db_file(), 0644}, {box_.cache() / ".env", 0644},
        {logs, 0755},           {box_.log_file(), 0644},
        {projects, 0755},       {projects / "old-project", 0755}};
    for (const auto& [path, mode] : opened) ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;

    {
        UserUmask user(022);
        start();
    }
    EXPECT_TRUE(call("get_projects").contains("ok"));
    for (const auto& [path, mode] : opened)
        EXPECT_EQ(mode_of(path), S_ISDIR(mode_of_entry(path)) ? 0700u : 0600u) << path;
    EXPECT_EQ(mode_of(box_.db_file().string() + "-wal"), 0600u);
    page_->send(Json{{"tray", "quit"}});
    EXPECT_EQ(program_->wait(), 0);
}

class ChildUmask : public Running {};

// The editor launcher's child makes its files as the user's umask says.
TEST_F(ChildUmask, TheEditorGetsTheUsersUmaskBack) {
    const fs::path bin = box_.root() / "bin";
    const fs::path made = box_.root() / "made-by-editor";
    write_file(bin / "code", "#!/bin/sh\numask > '" + (box_.root() / "umask").string() +
                                 "'\n: > '" + made.string() + "'\n");
    fs::permissions(bin / "code", fs::perms::owner_all);
    write_file(box_.root() / "a.c", "int a;\n");
    {
        UserUmask user(022);
        start({"PATH=" + bin.string() + ":" + env::get("PATH").value_or("/usr/bin:/bin")});
    }
    Json answer = call("wt_run_vscode", {{"path", (box_.root() / "a.c").string()}}, 30s);
    EXPECT_EQ(answer, Json({{"ok", nullptr}}));
    EXPECT_EQ(read_file(box_.root() / "umask"), "0022\n");
    EXPECT_EQ(mode_of(made), 0644u);
    page_->send(Json{{"tray", "quit"}});
    EXPECT_EQ(program_->wait(), 0);
}

}  // namespace
}  // namespace tw::test
