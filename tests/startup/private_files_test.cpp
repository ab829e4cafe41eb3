// What the real program makes is the user's alone, whatever the user's umask and however open a
// cache folder that existed before is; the children it starts get the user's umask back.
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

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Every entry below `root`, its mode shown when it is open to the group or to others.
std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> open;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        mode_t mode = mode_of(e.path());
        if (mode & 077) open.push_back(fmt::format("{:o} {}", mode, e.path().string()));
    }
    return open;
}

TEST(PrivateFiles, DatabaseLogsRunFoldersAndSnapshotCopiesAreTheUsersAlone) {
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
        return analyzed_output(run, {EngineGroup{.number = 1}});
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
    for (const fs::path& folder :
         {box.log_file().parent_path(), fs::path(target), fs::path(outdir), box.root() / "out"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(fs::path(target) / "main.c"), 0600u);
    EXPECT_EQ(mode_of(fs::path(target) / "run.c"), 0700u);
    EXPECT_EQ(open_to_others(box.cache()), std::vector<std::string>{});
    EXPECT_EQ(open_to_others(box.log_file().parent_path().parent_path()),
              std::vector<std::string>{});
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
