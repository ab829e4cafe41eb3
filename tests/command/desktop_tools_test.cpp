/*
 * Exercises the desktop helpers through what they leave behind: arguments recorded by a fake
 * editor, answers from a loopback server, and a demo project copied into a temporary cache. The
 * editor cases call install_code first, then wt_run_vscode, then recorded(), which shows the
 * latest run because the script overwrites its record. The demo cases share one destination, so a
 * second call has to deal with what the first one left. Several tests change state of the whole
 * process, such as PATH, the current directory and an environment variable.
 */
#include "command/analysis/desktop_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "test_paths.h"
#include "test_support.h"

namespace tw::command::analysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A piece counts once its NUL has been seen: "--goto\0/a.c:12\0" gives two strings, two NULs in a
// row give an empty one, and bytes after the last NUL are dropped.
std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\0') continue;
        out.push_back(bytes.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

// A fake `code` first on PATH that records its arguments, NUL-separated, and then runs `tail`.
class VscodeTest : public ::testing::Test {
  protected:
    void install_code(const std::string& tail) {
        // The shell's printf repeats its format for each argument, so every argument ends in its
        // own NUL and spaces or newlines inside one cannot be mistaken for a boundary. The record
        // path sits in single quotes, so the temporary directory's name must not contain one.
        test::write_file(bin / "code", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record().string() +
                                           "'\n" + tail + "\n");
        chmod((bin / "code").c_str(), 0755);
    }
    fs::path record() const { return dir / "args"; }
    std::vector<std::string> recorded() const { return split_nul(test::read_file(record())); }

    // Members are built in declaration order, and each needs the one before: bin is made from dir,
    // and PATH from bin. The system folders stay on PATH because the script tails call tools such
    // as sleep.
    test::TempDir dir;
    fs::path bin = dir / "bin";
    test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
};

TEST_F(VscodeTest, EveryPathReachesCodeAsOneExactArgument) {
    install_code("exit 0");
    // Each name holds something a shell or an option parser would act on: spaces, quotes, a
    // separator, wildcards, a command substitution, a leading dash, a backslash.
    const std::string names[] = {"my file.c",    "say \"hi\".c", "it's.c",           "a;b.c",
                                 "star*.c",      "what?.c",      "$(touch pwned).c", "-rf.c",
                                 "back\\slash.c"};
    for (const auto& name : names) {
        fs::path file = dir / "src" / name;
        test::write_file(file, "int x;\n");
        auto r = wt_run_vscode(file.string(), 12);
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().long_form();
        EXPECT_EQ(*r, Json(nullptr));
        EXPECT_EQ(recorded(), (std::vector<std::string>{"--goto", file.string() + ":12"})) << name;
    }
    // Had a shell expanded "$(touch pwned)", the file would appear in the directory it ran in, so
    // both the source folder and the current one are checked.
    EXPECT_FALSE(fs::exists(dir / "src" / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(VscodeTest, RelativePathsBecomeAbsoluteAndTheLineDefaultsToOne) {
    install_code("exit 0");
    // Passed on as it is, "-n" would look like an option; as an absolute path it starts with a
    // slash.
    test::write_file(dir / "-n", "x\n");
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    auto r = wt_run_vscode("-n", std::nullopt);
    // The old directory is restored before r is checked: a fatal assertion returns from the test
    // at once and would leave later tests in the temporary directory.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(r.ok()) << r.error().long_form();
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--goto", (dir / "-n").string() + ":1"}));
}

TEST_F(VscodeTest, FailuresAnswerTheirTexts) {
    // The blanks around the text and its final newlines must be gone from the error, which is the
    // script's stderr trimmed at both ends.
    install_code("printf '  the editor broke \\n\\n' >&2; exit 3");
    test::write_file(dir / "a.c", "x\n");
    auto missing = wt_run_vscode((dir / "gone.c").string(), 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "source code not found");
    // The file before the NUL exists: the editor must not be sent to it.
    auto cut = wt_run_vscode((dir / "a.c").string() + std::string("\0.secret", 8), 1);
    // The explicit length of 8 puts the NUL into the path; without it the literal would end at its
    // first byte and the path would be plain a.c.
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "source code not found");
    // This has to come before the next call, which does start the script and so creates the
    // record.
    EXPECT_FALSE(fs::exists(record()));

    auto failing = wt_run_vscode((dir / "a.c").string(), 1);
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error().message(), "the editor broke");

    fs::remove(bin / "code");
    auto absent = wt_run_vscode((dir / "a.c").string(), 1);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().long_form(), "No such file or directory (os error 2)");
}

TEST_F(VscodeTest, ALauncherThatLingersDoesNotHoldTheCaller) {
    test::write_file(dir / "a.c", "x\n");
    // A launcher that leaves a child holding its output, and one that never ends.
    for (const std::string tail : {"sleep 30 &\nexit 0", "exec sleep 30"}) {
        // In the first script the background sleep inherits the output streams, so waiting for
        // them to close would take 30 seconds even though the shell has exited. The second
        // replaces the shell with the sleep itself.
        install_code(tail);
        auto start = std::chrono::steady_clock::now();
        auto r = wt_run_vscode((dir / "a.c").string(), 1, 500ms);
        // An editor still running after the 500 ms limit counts as started, not as failed. The 10
        // second bound leaves room for a slow machine yet stays well under the 30 second sleep.
        EXPECT_TRUE(r.ok()) << tail;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << tail;
    }
}

TEST(UserNames, FromThePasswordDatabaseAndTheEnvironment) {
    auto name = wt_get_username();
    ASSERT_TRUE(name.ok());
    std::string id_un = test::run_shell("id -un").output;
    EXPECT_EQ(*name, Json(id_un.substr(0, id_un.find('\n'))));

    test::ScopedEnv id("TWINSCOPE_INSIDE_USER_ID");
    env::unset("TWINSCOPE_INSIDE_USER_ID");
    EXPECT_EQ(*wt_get_inside_user_id(), Json(""));
    id.set("user-42");
    EXPECT_EQ(*wt_get_inside_user_id(), Json("user-42"));
    // These two bytes are not valid UTF-8, and the answer is the same as for an unset variable.
    id.set("\xff\xfe");
    EXPECT_EQ(*wt_get_inside_user_id(), Json(""));
}

class DemoProjectTest : public ::testing::Test {
  protected:
    fs::path resources = fs::path(TWINSCOPE_BINARY).parent_path();
    test::TempDir cache;
    fs::path dest = cache / "demo-project";
};

TEST_F(DemoProjectTest, EveryCallGivesAFreshCopyWithItsRepository) {
    auto first = wt_get_demo_project_path(resources, cache.path());
    ASSERT_TRUE(first.ok()) << first.error().long_form();
    EXPECT_EQ(*first, Json(dest.string()));
    EXPECT_TRUE(fs::is_directory(dest / ".git"));
    // The copy must hold its repository as .git, with no .git-dir left beside it.
    EXPECT_FALSE(fs::exists(dest / ".git-dir"));
    EXPECT_TRUE(fs::exists(dest / "src" / "orders.c"));
    auto log = test::run_shell("git -C '" + dest.string() + "' log --format=%s 2>&1");
    EXPECT_EQ(log.output, "Demo project\n");
    auto status = test::run_shell("git -C '" + dest.string() + "' status --porcelain 2>&1");
    // Empty porcelain output means that the copied files match the commit and nothing is
    // untracked; stderr is merged in, so a complaint from git fails the comparison too.
    EXPECT_EQ(status.output, "");

    test::write_file(dest / "added.c", "int y;\n");
    auto second = wt_get_demo_project_path(resources, cache.path());
    ASSERT_TRUE(second.ok()) << second.error().long_form();
    EXPECT_EQ(*second, *first);
    EXPECT_FALSE(fs::exists(dest / "added.c"));
}

TEST_F(DemoProjectTest, ALinkInItsPlaceIsRemovedNotFollowed) {
    test::TempDir outside;
    test::write_file(outside / "keep.txt", "mine\n");
    // The link stands where the copy will go. Clearing the destination through it would delete
    // keep.txt in the other directory.
    fs::create_directory_symlink(outside.path(), dest);
    auto r = wt_get_demo_project_path(resources, cache.path());
    ASSERT_TRUE(r.ok()) << r.error().long_form();
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "mine\n");
}

TEST_F(DemoProjectTest, MissingFoldersAnswerTheirTexts) {
    auto no_resources = wt_get_demo_project_path(std::nullopt, cache.path());
    ASSERT_FALSE(no_resources.ok());
    EXPECT_EQ(no_resources.error().message(),
              "failed to get demo project path. error[failed to get resource_dir]");
    auto no_cache = wt_get_demo_project_path(resources, std::nullopt);
    ASSERT_FALSE(no_cache.ok());
    EXPECT_EQ(no_cache.error().message(),
              "failed to get demo project path. error[failed to get app_cache_dir]");
    auto empty = wt_get_demo_project_path(cache / "nothing-here", cache.path());
    ASSERT_FALSE(empty.ok());
    // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
    // reason in the brackets open.
    EXPECT_EQ(empty.error().message().rfind("failed to get demo project path. error[", 0), 0u);
}

std::string respond(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 5\r\n\r\nhello";
}

TEST(Fetch, AnyResponseIsASuccess) {
    for (int status : {200, 302, 404, 500}) {
        test::FakeServer server([status](int c) {
            // The request is read before the answer is written, since closing a socket with unread
            // input can reset the connection and lose the response.
            char buf[4096];
            (void)!read(c, buf, sizeof buf);
            std::string text = respond(status);
            (void)!write(c, text.data(), text.size());
        });
        auto r = wt_fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/r?c=1");
        EXPECT_TRUE(r.ok()) << status << ": " << r.error().long_form();
    }
}

TEST(Fetch, FailuresNameNoUrl) {
    const std::string secret = "counter=1234567";
    // Nothing listens on the port, so the connection is refused; the query string must not turn up
    // in the error text.
    auto refused =
        wt_fetch("http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/?" + secret);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("failed to fetch. error[", 0), 0u);
    EXPECT_EQ(refused.error().message().find(secret), std::string::npos);

    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
        auto r = wt_fetch(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_NE(r.error().message().find("Unsupported protocol"), std::string::npos)
            << r.error().message();
    }
}

TEST(Fetch, ASilentServerFailsAfterFiveSeconds) {
    test::FakeServer silent([](int c) {
        char buf[4096];
        // The handler sends nothing and returns once the client hangs up, which makes read give 0
        // or an error.
        while (read(c, buf, sizeof buf) > 0) {
        }
    });
    auto start = std::chrono::steady_clock::now();
    auto r = wt_fetch("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("Timeout"), std::string::npos) << r.error().message();
    // The lower bound shows that the call really waited, with a second of slack; the upper one
    // tolerates a loaded machine.
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace tw::command::analysis
