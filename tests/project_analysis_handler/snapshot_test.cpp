/*
 * Refreshes a project's snapshot folder, a real git repository, and asks the git command line what
 * was committed. git_init_if_needed sets the repository up, then git_add_commit empties the folder
 * apart from its own .git, writes .gitignore, copies the selected source files locally or over
 * SSH, stages them and commits if something changed. The tests alter the source tree, the ignore
 * rules or the project's fields between these calls. They then compare HEAD, its parent and its
 * tree, also after refreshes that were stopped or refused, which must leave HEAD alone.
 */
#include "project_analysis_handler/snapshot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "database/db_test_util.h"
#include "entities/entity_test_util.h"
#include "entities/project_ignore_rule.h"
#include "sshd_fixture.h"
#include "stop_after.h"
#include "util/enc_util.h"
#include "util/snapshot_dir.h"

namespace tw::project_analysis_handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Error output is merged into the result, so a failing git command shows up in the comparison. The
// shell parses args, so callers quote characters such as the | in a log format themselves.
std::string git(const fs::path& dir, const std::string& args) {
    return test::run_shell("git -C '" + dir.string() + "' " + args + " 2>&1").output;
}

// A copied project whose snapshot folder lies under `local-git` of the application cache
// directory, as registration makes it.
class SnapshotTest : public test::MigratedDb {
  protected:
    // Fills the struct by hand around a stored row. Fields that a test changes afterwards, such as
    // is_ssh, are changed in this object and not written to the table.
    entities::Project project_at(const fs::path& original) {
        const fs::path root = scope_.cache();
        entities::Project p;
        p.id = test::make_project(*pool_, original.string());
        p.copy_to_local_git = true;
        p.original_directory_path = original.string();
        // The folder name is derived from the original path as spelled, so two spellings of one
        // folder get two snapshots.
        p.directory_path =
            (root / "local-git" / *snapshot_dir::snapshot_folder_name(original.string())).string();
        // The tests rely on this value selecting .c and .cpp files and leaving .txt files out.
        p.languages = "cf";
        return p;
    }

    Status refresh(const entities::Project& p, SnapshotRefreshOptions options = {}) {
        // Runs before each refresh, not just the first; on an existing repository it must leave
        // HEAD where it is.
        if (auto init = git_init_if_needed(p); !init.ok()) return init;
        return git_add_commit(emitter_, *pool_, p, options);
    }

    // The offset gives each rule its own creation time, which decides its place in .gitignore.
    void add_rule(int64_t project_id, const std::string& path, int64_t second) {
        FixedClock clock(TimePoint(std::chrono::seconds(1'700'000'000 + second)));
        ASSERT_TRUE(entities::project_ignore_rule::create(*pool_, project_id, path, clock).ok());
    }

    test::TempDir tmp_;
    // Built from tmp_, so tmp_ has to stay declared above it.
    fs::path src_ = tmp_ / "proj";
    NullEmitter emitter_;
};

TEST_F(SnapshotTest, CommitsWhatChangedAndNothingElse) {
    write_file(src_ / "a.c", "int a;");
    write_file(src_ / "sub" / "b.c", "int b;");
    write_file(src_ / "notes.txt", "not selected");
    const auto p = project_at(src_);
    const fs::path snap = p.directory_path;

    ASSERT_TRUE(refresh(p).ok());
    // git log lists the newest first: the set-up made "Initial commit" and the refresh added the
    // commit above it.
    EXPECT_EQ(git(snap, "log --format='%s|%an|%cn'"),
              "Detect and track code clones|Twinscope|Twinscope\nInitial commit|Twinscope|"
              "Twinscope\n");
    EXPECT_EQ(git(snap, "ls-tree -r --name-only HEAD"), ".gitignore\na.c\nsub/b.c\n");
    // With no rules and no .gitignore in the source, the single line for .git is what remains.
    EXPECT_EQ(git(snap, "show HEAD:.gitignore"), ".git\n");
    // With --ignored, an ignored leftover in the folder would be listed too, so empty output means
    // the folder holds exactly what was committed.
    EXPECT_EQ(git(snap, "status --porcelain --ignored"), "");

    // Unchanged: no commit, HEAD stays.
    const std::string head = git(snap, "rev-parse HEAD");
    {
        // Lives in its own block so that it sees the records of this second refresh alone.
        test::LogCapture logs;
        ASSERT_TRUE(refresh(p).ok());
        auto info = logs.at(log::Level::Info);
        EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const auto& l) {
            return l.message == "diff not exist. quit.";
        }));
    }
    EXPECT_EQ(git(snap, "rev-parse HEAD"), head);

    // A deleted file is dropped by the next commit, whose parent is the previous HEAD.
    fs::remove_all(src_ / "sub");
    ASSERT_TRUE(refresh(p).ok());
    EXPECT_EQ(git(snap, "ls-tree -r --name-only HEAD"), ".gitignore\na.c\n");
    EXPECT_EQ(git(snap, "rev-parse HEAD^"), head);
}

TEST_F(SnapshotTest, GitignoreHoldsTheRulesNewestFirstThenTheSourceFile) {
    write_file(src_ / ".gitignore", "x\n");
    write_file(src_ / "x", "");
    write_file(src_ / "a" / "a.c", "ignored");
    write_file(src_ / "b.c", "ignored");
    write_file(src_ / "build" / "kept.c", "rules compare letter case");
    auto p = project_at(src_);
    add_rule(p.id, "a", 1);
    add_rule(p.id, "[", 2);  // no valid rule: in the file, but no obstacle
    add_rule(p.id, "Build/", 3);
    add_rule(p.id, "b.c", 4);

    ASSERT_TRUE(refresh(p).ok());
    // The rules were added at seconds 1 to 4, so they appear as 4, 3, 2, 1, followed by .git and
    // then the source's own lines. The order matters because in a .gitignore a later matching line
    // overrides an earlier one.
    EXPECT_EQ(read_file(fs::path(p.directory_path) / ".gitignore"), "b.c\nBuild/\n[\na\n.git\nx\n");
    // "Build/" does not match the folder build, so kept.c stays, while "a" drops that folder with
    // a.c in it and "b.c" drops the file.
    EXPECT_EQ(git(p.directory_path, "ls-tree -r --name-only HEAD"), ".gitignore\nbuild/kept.c\n");
}

TEST_F(SnapshotTest, EmptyingKeepsGitAndNeverFollowsALink) {
    write_file(src_ / "a.c", "int a;");
    write_file(tmp_ / "outside" / "precious.c", "the user's");
    const auto p = project_at(src_);
    const fs::path snap = p.directory_path;
    // The repository must exist before the leftovers are planted in it, so this test calls the two
    // steps separately instead of using refresh.
    ASSERT_TRUE(git_init_if_needed(p).ok());
    fs::create_directory_symlink(tmp_ / "outside", snap / "link");
    write_file(snap / "nested" / ".git" / "HEAD", "a repository inside goes with its folder");
    write_file(snap / "stale.c", "left from an earlier run");

    ASSERT_TRUE(git_add_commit(emitter_, *pool_, p).ok());
    EXPECT_EQ(read_file(tmp_ / "outside" / "precious.c"), "the user's");
    // symlink_status looks at the link itself; a plain exists would follow it and report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(snap / "link")));
    EXPECT_FALSE(fs::exists(snap / "nested"));
    EXPECT_FALSE(fs::exists(snap / "stale.c"));
    EXPECT_EQ(git(snap, "ls-tree -r --name-only HEAD"), ".gitignore\na.c\n");
}

// A refresh stopped at any of its asks (before emptying, between two files of the copy, of the
// staging) fails and leaves HEAD as it was; the next refresh commits the whole tree.
TEST_F(SnapshotTest, AStoppedRefreshLeavesHeadForTheNextOne) {
    write_file(src_ / "a.c", "int a;");
    write_file(src_ / "sub" / "b.c", "int b;");
    const auto p = project_at(src_);
    const fs::path snap = p.directory_path;
    // Gives the repository a HEAD with content, which the stopped attempts below must not move.
    ASSERT_TRUE(refresh(p).ok());
    const std::string head = git(snap, "rev-parse HEAD");
    write_file(src_ / "a.c", "int a2;");
    write_file(src_ / "sub" / "c.c", "int c;");

    bool stopped_in_staging = false;
    int allowed = 0;
    // Each round lets the refresh get one ask further than the last, so it is stopped once at each
    // point until it runs through. It starts from whatever the stopped round left in the folder.
    // The limit of 100 ends the loop if a refresh never succeeds.
    for (;; ++allowed) {
        ASSERT_LT(allowed, 100);
        const test::StopAfter stop(allowed);
        SnapshotRefreshOptions options;
        options.stop = &stop;
        Status s = git_add_commit(emitter_, *pool_, p, options);
        if (s.ok()) break;
        SCOPED_TRACE(s.error().long_form());
        // A stop during a later step comes wrapped in that step's text, so the innermost cause is
        // compared; an error without causes carries the text itself.
        EXPECT_EQ(s.error().causes().empty() ? s.error().message() : s.error().causes().back(),
                  "the copy was stopped");
        // Remembers whether some round was stopped while staging, so the test cannot pass with
        // stops during emptying and copying alone.
        stopped_in_staging =
            stopped_in_staging || s.error().message().starts_with("failed to index.add_all");
        EXPECT_EQ(git(snap, "rev-parse HEAD"), head);
    }
    EXPECT_GT(allowed, 4);  // the asks before emptying and before each copied entry at least
    EXPECT_TRUE(stopped_in_staging);
    EXPECT_EQ(git(snap, "ls-tree -r --name-only HEAD"), ".gitignore\na.c\nsub/b.c\nsub/c.c\n");
    EXPECT_EQ(git(snap, "show HEAD:a.c"), "int a2;");
    // The parent is still the old HEAD, so none of the stopped rounds left a commit in between.
    EXPECT_EQ(git(snap, "rev-parse HEAD^"), head);
}

TEST_F(SnapshotTest, RefusesBeforeAnythingIsRemoved) {
    write_file(src_ / "a.c", "int a;");
    // The byte 0xff cannot occur in UTF-8, so reading this file as text fails.
    write_file(src_ / ".gitignore", "\xff not text\n");
    const auto good = project_at(src_);
    ASSERT_TRUE(git_init_if_needed(good).ok());
    write_file(fs::path(good.directory_path) / "stale.c", "stays when refused");

    auto wrong_dir = good;
    wrong_dir.directory_path = src_.string();  // the user's own folder
    auto bad_method = good;
    bad_method.is_ssh = true;
    // The names are compared by letter case: "password" is refused, while the silent server test
    // uses "Password".
    bad_method.ssh_auth_method = "password";
    auto tiny_disk = [] {
        disk::Disk d;
        d.mount_point = "/";
        d.total_bytes = 100ULL << 30;
        // One byte below the limit, the largest amount that must still be refused.
        d.available_bytes = disk::kRequiredFreeBytes - 1;
        return std::vector<disk::Disk>{d};
    };
    struct Case {
        entities::Project project;
        SnapshotRefreshOptions options;
        std::vector<std::string> chain;  // the outermost texts
        // Tells how far the case gets: the disk and folder checks come before the emptying, the
        // authentication method and the source's .gitignore after it.
        bool emptied;
    };
    const std::string gitignore = "\"" + good.directory_path + "/.gitignore\"";
    // The order matters: stale.c is written once, so cases that expect it to survive must stand
    // before the first one that empties the folder.
    const Case cases[] = {
        {good, {.list_disks = tiny_disk}, {"20GB or more free disk space required"}, false},
        {wrong_dir,
         {},
         {"refusing to empty \"" + src_.string() +
          "\": it is not the snapshot "
          "folder of \"" +
          src_.string() + "\""},
         false},
        {bad_method,
         {},
         {"failed to parse project.ssh_auth_method", "no match with any enum.[password]"},
         true},
        {good,
         {},
         {"failed to read_to_string " + gitignore, "stream did not contain valid UTF-8"},
         true},
    };
    for (const auto& c : cases) {
        auto r = git_add_commit(emitter_, *pool_, c.project, c.options);
        ASSERT_FALSE(r.ok());
        auto chain = r.error().chain();
        // Compares just the outer texts, as deeper causes may follow. The min keeps a chain that
        // is too short from being padded with empty strings.
        chain.resize(std::min(chain.size(), c.chain.size()));
        EXPECT_EQ(chain, c.chain);
        EXPECT_EQ(fs::exists(fs::path(good.directory_path) / "stale.c"), !c.emptied) << c.chain[0];
        EXPECT_EQ(read_file(src_ / "a.c"), "int a;");
    }
    // No case got as far as a commit of its own.
    EXPECT_EQ(git(good.directory_path, "log --format=%s"), "Initial commit\n");
}

TEST_F(SnapshotTest, ASilentServerFailsTheRefreshWithinTheTimeOut) {
    // Accepts the connection but never says a word.
    test::FakeServer silent([](int c) {
        char buf[256];
        // Reads and drops what the client sends until it closes the connection or the read fails.
        while (read(c, buf, sizeof buf) > 0) {
        }
    });
    // The path is on the remote side, so it need not exist on this machine.
    auto p = project_at("/home/someone/proj");
    p.is_ssh = true;
    p.ssh_host_address = "127.0.0.1";
    p.ssh_port = silent.port();
    p.ssh_username = "someone";
    p.ssh_auth_method = "Password";
    // The project holds its SSH secrets encrypted as hex text, so the test has to supply them in
    // that form.
    p.ssh_password = *enc_util::aes256_enc_str_to_hex_str("secret");
    const auto start = std::chrono::steady_clock::now();
    auto r = refresh(p, {.ssh_timeout = 300ms});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to get_ssh_sess");
    // The bound is far above the 300 ms time-out, which leaves room for a slow machine and still
    // catches a refresh that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

class SnapshotSshdTest : public SnapshotTest {
  protected:
    void SetUp() override {
        SnapshotTest::SetUp();
        std::string skip;
        // A null result means that no server could be started, with the reason in skip. Skipping
        // in SetUp keeps the test body from running without one.
        sshd_ = test::Sshd::start(skip);
        if (!sshd_) GTEST_SKIP() << skip;
    }
    std::unique_ptr<test::Sshd> sshd_;
};

TEST_F(SnapshotSshdTest, LocalAndRemoteCopiesCommitTheSameTree) {
    const fs::path tree = sshd_->remote_root() / "proj";
    write_file(tree / ".gitignore", "*.h\n");
    write_file(tree / "main.c", "int main;");
    write_file(tree / "x.h", "ignored");
    write_file(tree / "src" / "a.cpp", "int a;");
    write_file(tree / "src" / "skip.c", "ignored by the project's rule");
    write_file(tree / "docs" / "readme.txt", "not selected");

    auto local = project_at(tree);
    // Spelled with a trailing "/", the remote folder is another project with its own snapshot.
    auto remote = project_at(tree.string() + "/");
    // Rules belong to a project id, so both projects need their own copy for the trees to match.
    for (auto* p : {&local, &remote}) add_rule(p->id, "src/skip.c", 1);
    remote.is_ssh = true;
    remote.ssh_host_address = "127.0.0.1";
    remote.ssh_port = sshd_->port();
    remote.ssh_username = sshd_->user();
    remote.ssh_auth_method = "PrivateKey";
    // What is encrypted here is the path of the key file, not the key itself.
    remote.ssh_private_key = *enc_util::aes256_enc_str_to_hex_str(sshd_->protected_key_path());
    remote.ssh_private_key_password = *enc_util::aes256_enc_str_to_hex_str(sshd_->passphrase());

    ASSERT_TRUE(refresh(local).ok());
    auto r = refresh(remote);
    ASSERT_TRUE(r.ok()) << r.error().long_form();
    // A tree hash covers names, modes and contents but not commit times or parents, so two
    // separate commits can be compared by it.
    EXPECT_EQ(git(local.directory_path, "rev-parse HEAD^{tree}"),
              git(remote.directory_path, "rev-parse HEAD^{tree}"));
    // Checks the content as well, since two equally wrong copies would also have equal hashes. x.h
    // is dropped by the source's .gitignore and src/skip.c by the rule.
    EXPECT_EQ(git(local.directory_path, "ls-tree -r --name-only HEAD"),
              ".gitignore\nmain.c\nsrc/a.cpp\n");
}

}  // namespace
}  // namespace tw::project_analysis_handler
