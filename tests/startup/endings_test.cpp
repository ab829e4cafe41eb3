// How the real program ends: every ending it controls (the tray's and the menu's Quit, SIGINT
// and SIGTERM, the end of a command-line run) removes the bridge socket; the signals quit with
// a log line, and a command-line run they end does not report success.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "command/analysis_test_util.h"
#include "engine_page.h"
#include "program.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> cli_args(const fs::path& target, const fs::path& out) {
    return {"cli-analysis",
            "--target-path",
            target.string(),
            "--copy-to-local-git",
            "0",
            "--language",
            "cf",
            "--cli-output-dir-path",
            out.string()};
}

// Whether anything, a socket included, is at `path`.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

TEST(Endings, WindowModeEndingsRemoveTheSocketAndSignalsSaySo) {
    struct Case {
        const char* name;
        std::function<void(Page&, pid_t)> end;
        const char* logged;  // a line of standard output, or empty
    };
    const Case cases[] = {
        {"tray quit",
         [](Page& page, pid_t) {
             page.send(Json{{"tray", "quit"}});
         },
         ""},
        {"menu quit",
         [](Page& page, pid_t) {
             page.send(Json{{"menu", "quit"}});
         },
         ""},
        {"SIGINT", [](Page&, pid_t pid) { kill(pid, SIGINT); }, "SIGINT received: quitting"},
        {"SIGTERM", [](Page&, pid_t pid) { kill(pid, SIGTERM); }, "SIGTERM received: quitting"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        Program program(box, {"--autostart"});
        Page page(box.socket());
        ASSERT_EQ(page.attach("main").value("attached", ""), "main") << c.name << program.err();
        ASSERT_TRUE(present(box.socket()));
        c.end(page, program.pid());
        EXPECT_EQ(program.wait(), 0) << c.name << "\n" << program.out() << program.err();
        EXPECT_FALSE(present(box.socket())) << c.name;
        const std::string out = program.out();
        if (*c.logged) {
            EXPECT_TRUE(contains(out, c.logged)) << c.name << "\n" << out;
            // As the menu's Quit: the last window's end shuts the application manager down.
            EXPECT_TRUE(contains(out, "WindowEvent::Destroyed handled")) << c.name << "\n" << out;
        }
    }
}

TEST(Endings, CommandLineEndingsRemoveTheSocketAndASignalFailsTheRun) {
    {  // the run's own end: a target that does not exist
        Sandbox box;
        Program program(box, cli_args(box.root() / "missing", box.root() / "out"));
        EXPECT_EQ(program.wait(), 1);
        EXPECT_TRUE(contains(program.out(), "Failed to read directory")) << program.out();
        EXPECT_FALSE(present(box.socket()));
    }
    {  // the run's own end: a run that succeeds
        Sandbox box;
        git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
        Program program(box, cli_args(box.root() / "repo", box.root() / "out"));
        auto engine = EnginePage::attach_when_ready(box.socket());
        ASSERT_TRUE(engine) << program.out() << program.err();
        EngineScript script;
        script.output = [](const EngineRun& run) {
            return status_output(run, "commitHashNotChanged");
        };
        EngineRun run = engine->play(script);
        ASSERT_FALSE(run.failure) << *run.failure;
        EXPECT_EQ(program.wait(40s), 0) << program.out();
        EXPECT_FALSE(present(box.socket()));
    }
    for (int signo : {SIGINT, SIGTERM}) {  // a run waiting for its engine, ended by a signal
        Sandbox box;
        git_repo_with(box.root() / "repo", {{"a.c", "int a;\n"}});
        Program program(box, cli_args(box.root() / "repo", box.root() / "out"));
        ASSERT_TRUE(eventually([&] { return contains(program.out(), "no page is attached"); }, 20s))
            << program.out() << program.err();
        ASSERT_TRUE(present(box.socket()));
        kill(program.pid(), signo);
        auto code = program.wait();
        ASSERT_TRUE(code) << signo;
        EXPECT_EQ(*code, 1) << signo << "\n" << program.out() << program.err();
        EXPECT_FALSE(present(box.socket())) << signo;
        const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_TRUE(contains(program.out(), name + " received: quitting")) << program.out();
    }
}

}  // namespace
}  // namespace tw::test
