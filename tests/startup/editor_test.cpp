// The running program and the editor launcher it starts for wt_run_vscode: the launcher gets the
// program's environment without the key of the stored secrets and none of its descriptors, and
// the call holds the event loop until the launcher ends (or its wait runs out), so the calls
// after it are answered after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "running.h"
#include "util/env.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

class Editor : public Running {
  protected:
    // The position of the answer to `id` among the messages the page has read.
    size_t answer_position(int id) {
        (void)answer(id, 60s);
        const auto& seen = page_->seen();
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i].value("id", -1) == id) return i;
        return seen.size();
    }
};

// Whether the key comes with the start or from the cache folder's `.env`, the launcher (and so
// the editor, its extensions and terminals) never sees it; the rest of the environment it gets.
TEST_F(Editor, TheLauncherGetsTheEnvironmentWithoutTheKeyOfTheStoredSecrets) {
    const std::string key = "k3yOfTheStoredSecretsXXXXXXXXXXX";
    ASSERT_EQ(key.size(), 32u);
    for (bool from_dotenv : {false, true}) {
        SCOPED_TRACE(from_dotenv ? "key in the cache's .env" : "key in the environment");
        const fs::path dump = box_.root() / (from_dotenv ? "env-dotenv" : "env-start");
        std::vector<std::string> changes = {launcher("env > '" + dump.string() + "'"),
                                            "EDITOR_TEST_MARKER=seen"};
        if (from_dotenv)
            write_file(box_.cache() / ".env", "TWINSCOPE_ENC_KEY=" + key + "\n");
        else
            changes.push_back("TWINSCOPE_ENC_KEY=" + key);
        start(changes);
        Json answer = call("wt_run_vscode", {{"path", source_file().string()}}, 60s);
        EXPECT_EQ(answer, (Json{{"ok", nullptr}}));
        const std::string seen = read_file(dump);
        EXPECT_TRUE(contains(seen, "EDITOR_TEST_MARKER=seen")) << seen;
        EXPECT_FALSE(contains(seen, "TWINSCOPE_ENC_KEY")) << seen;
        EXPECT_FALSE(contains(seen, key)) << seen;
        page_.reset();
        program_.reset();
        fs::remove(box_.cache() / ".env");
    }
}

// The call is synchronous: a launcher that does not return holds it until the wait runs out,
// and a call sent after it is answered after it.
TEST_F(Editor, TheCallIsAnsweredBeforeTheCallsSentAfterIt) {
    start({launcher("exec sleep 30")});
    int editor = send("wt_run_vscode", {{"path", source_file().string()}});
    int name = send("wt_get_username");
    EXPECT_LT(answer_position(editor), answer_position(name));
    EXPECT_EQ(answer(editor), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(answer(name).contains("ok"));
}

// The descriptors a process holds, by number, each with what it refers to.
std::map<std::string, std::string> descriptors_of(pid_t pid) {
    std::map<std::string, std::string> held;
    const fs::path dir = fs::path("/proc") / std::to_string(pid) / "fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        held[entry.path().filename().string()] = fs::read_symlink(entry.path(), ec).string();
    return held;
}

// An editor lives on after the launcher: it holds nothing of the program's but its standard
// streams, so a page of a program that died sees the end, and the next start listens on the
// same socket.
TEST_F(Editor, WhatTheLauncherLeavesRunningHoldsNoDescriptorOfTheProgram) {
    const fs::path pid_file = box_.root() / "editor.pid";
    start({launcher("sleep 60 & echo $! > '" + pid_file.string() + "'")});
    PageClient other(box_.socket());
    other.send(Json{{"attach", "analysis"}});
    ASSERT_TRUE(other.read(10s).has_value());
    EXPECT_EQ(call("wt_run_vscode", {{"path", source_file().string()}}, 60s),
              (Json{{"ok", nullptr}}));
    const pid_t editor = std::stoi(read_file(pid_file));
    struct Reaper {
        pid_t pid;
        ~Reaper() { kill(pid, SIGKILL); }
    } reaper{editor};
    // Listed once the shell's child has become the editor: before its exec it still holds the
    // shell's own descriptors.
    const fs::path comm = fs::path("/proc") / std::to_string(editor) / "comm";
    ASSERT_TRUE(eventually([&] { return read_file(comm) == "sleep\n"; }));

    std::set<std::string> numbers;
    std::string listing;
    for (const auto& [fd, target] : descriptors_of(editor)) {
        numbers.insert(fd);
        listing += fd + " -> " + target + "\n";
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"})) << listing;

    kill(program_->pid(), SIGKILL);
    ASSERT_TRUE(program_->wait().has_value());
    while (other.read_line(10s)) {
    }
    EXPECT_TRUE(other.at_eof()) << "the page of the dead program saw no end";
    page_.reset();
    start();  // asserts that a page attaches to the new copy
    EXPECT_TRUE(program_->running()) << program_->err();
}

}  // namespace
}  // namespace tw::test
