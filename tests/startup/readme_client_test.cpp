// The README's client against the real program: it never waits for ever, it finds the socket
// where the program puts it, and the tests' starts never meet a copy that the user runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/analysis_test_util.h"
#include "program.h"
#include "readme_client.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

const std::string kAttached = "{\"attached\":\"main\",\"route\":\"index.html\"}\n";

// Ends a window-mode program through a page, as its user would.
void quit(const fs::path& socket, Program& program) {
    Page page(socket);
    ASSERT_EQ(page.attach("main")["attached"], "main") << program.err();
    page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(program.wait(), 0);
}

// A command-line run has no window `main`: the attach answer is an error, which the client
// prints and ends with instead of sending its command to a connection that is not attached.
TEST(ReadmeClient, AnAttachErrorIsPrintedAndEndsTheClientWithOne) {
    Sandbox box;
    ReadmeClient client(box.root());
    ASSERT_TRUE(client.found());
    const fs::path repo = box.root() / "repo";
    git_repo_with(repo, {{"a.c", "int a;\n"}});
    Program program(box,
                    {"cli-analysis", "--target-path", repo.string(), "--copy-to-local-git", "0",
                     "--language", "cf", "--cli-output-dir-path", (box.root() / "out").string()});
    ASSERT_TRUE(Page(box.socket()).connected()) << program.out() << program.err();

    ClientRun run =
        client.run({"TWINSCOPE_BRIDGE_SOCKET=" + box.socket().string()}, "get_projects");
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    Json answer = Json::parse(run.out, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.contains("error")) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
}

// A program that reads nothing any more (stopped here) leaves the client without an answer: it
// gives up at its time limit, says so and ends with one.
TEST(ReadmeClient, AProgramThatNeverAnswersEndsTheClientAtItsTimeLimit) {
    Sandbox box;
    ReadmeClient client(box.root());
    ASSERT_TRUE(client.found());
    Program program(box, {"--autostart"});
    ASSERT_TRUE(Page(box.socket()).connected()) << program.err();
    ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
    ClientRun run = client.run(
        {"TWINSCOPE_BRIDGE_SOCKET=" + box.socket().string(), "CALL_TIMEOUT=1"}, "get_projects");
    kill(program.pid(), SIGCONT);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "no answer within 1 s\n");
    quit(box.socket(), program);
}

// Without TWINSCOPE_BRIDGE_SOCKET the socket lies in the cache folder, which TW_APP_CACHE_DIR or
// else XDG_CACHE_HOME moves; the client looks where the program put it.
TEST(ReadmeClient, FindsTheSocketInTheCacheFolderThatTheEnvironmentMoves) {
    struct Case {
        std::string variable;
        std::vector<std::string> removed;
        std::string cache_below;  // the cache folder, below the sandbox's root
    };
    const std::vector<Case> cases = {
        {"TW_APP_CACHE_DIR", {"TWINSCOPE_BRIDGE_SOCKET"}, "moved"},
        {"XDG_CACHE_HOME", {"TWINSCOPE_BRIDGE_SOCKET", "TW_APP_CACHE_DIR"}, "xdg"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        ReadmeClient client(box.root());
        ASSERT_TRUE(client.found());
        const fs::path value = box.root() / c.cache_below;
        const fs::path socket = c.variable == "TW_APP_CACHE_DIR"
                                    ? value / "bridge.sock"
                                    : value / "com.twinscope.app" / "bridge.sock";
        std::vector<std::string> changes = c.removed;
        changes.push_back(c.variable + "=" + value.string());
        Program program(box, {"--autostart"}, "run", changes);
        ASSERT_TRUE(Page(socket).connected()) << c.variable << program.err();

        ClientRun run = client.run(
            {"HOME=" + box.home().string(), c.variable + "=" + value.string()}, "get_projects");
        EXPECT_EQ(run.exit_code, 0) << c.variable << run.err;
        EXPECT_EQ(run.out, kAttached + "{\"id\":1,\"ok\":[]}\n") << c.variable;
        quit(socket, program);
    }
}

// A copy that the user runs without XDG_RUNTIME_DIR (root, `su`, a container) holds the
// single-instance folder in the temporary folder; here that temporary folder is the test's own,
// so the user's real folder is never touched. A first start on a fresh machine and the README's
// client still meet their own copy, and the user's copy hears nothing of them.
TEST(ReadmeClient, TestStartsMeetTheirOwnCopyBesideOneOnTheDefaultFolder) {
    Sandbox user(Setting::FreshMachine);
    const fs::path tmp = user.root() / "tmp";
    fs::create_directories(tmp);
    Program users_copy(user, {"--autostart"}, "user",
                       {"XDG_RUNTIME_DIR", "TMPDIR=" + tmp.string()});
    Page users_page(user.socket());
    ASSERT_TRUE(users_page.connected()) << users_copy.err();
    ASSERT_EQ(users_page.attach("main").value("attached", ""), "main") << users_copy.err();
    const fs::path users_folder = tmp / fmt::format("com.twinscope.app-{}", ::geteuid());
    EXPECT_TRUE(fs::exists(users_folder / "instance.sock"));

    Sandbox box(Setting::FreshMachine);
    ReadmeClient client(box.root());
    ASSERT_TRUE(client.found());
    Program program(box, {"--autostart"});
    ASSERT_TRUE(Page(box.socket()).connected()) << program.out() << program.err();
    ClientRun run = client.run({"HOME=" + box.home().string()}, "get_projects");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, kAttached + "{\"id\":1,\"ok\":[]}\n");
    quit(box.socket(), program);

    // A start handed over would show in the user's copy as `Twinscope, [<args>], <folder>`.
    users_page.send(Json{{"tray", "quit"}});
    EXPECT_EQ(users_copy.wait(), 0);
    EXPECT_FALSE(contains(users_copy.out(), "Twinscope, [")) << users_copy.out();
}

}  // namespace
}  // namespace tw::test
