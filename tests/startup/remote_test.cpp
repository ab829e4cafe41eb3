// The remote side through the running program against a real sshd on loopback: the remote
// folder commands of the registration page (the texts of their failures, path arguments that hold
// a NUL) and the analysis of a remote project whose server falls silent mid-copy.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "registration_args.h"
#include "running.h"
#include "sshd_fixture.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

class RemoteBrowsing : public Running {
  protected:
    void SetUp() override {
        std::string skip;
        sshd_ = Sshd::start(skip);
        if (!sshd_) GTEST_SKIP() << skip;
        start();
    }
    Json connection(const std::string& path, bool by_key = false,
                    const std::string& key_path = "") const {
        return {{"host", "127.0.0.1"},
                {"port", sshd_->port()},
                {"username", sshd_->user()},
                {"isPassword", !by_key},
                {"passwordOrPrivateKeyPath", by_key ? key_path : sshd_->password()},
                {"privateKeyPassword", ""},
                {"path", path}};
    }
    std::string root() const { return sshd_->remote_root().string(); }

    std::unique_ptr<Sshd> sshd_;
};

// The path is quoted as texts are: the double quote escaped, the single quote as it is.
TEST_F(RemoteBrowsing, AReaddirFailureQuotesItsPath) {
    Json answer = call("wt_get_sftp_readdir", connection(root() + "/it's \"gone\""));
    const std::string prefix = "failed to get sftp readdir. \"" + root() +
                               "/it's \\\"gone\\\"\" error[failed to sftp.readdir";
    EXPECT_EQ(err_text(answer).rfind(prefix, 0), 0u) << answer;
}

// Once, readdir of such a path held the event loop for the whole time-out and realpath of "\0"
// answered the login folder; now each is answered at once with the NUL escaped.
TEST_F(RemoteBrowsing, PathArgumentsHoldingNulAreRefused) {
    const std::string nul(1, '\0');
    const std::string key = sshd_->key_path() + nul + ".pub";
    const std::string quoted_key = "\"" + sshd_->key_path() + "\\0.pub\"";
    struct Case {
        const char* command;
        Json args;
        std::string answer;
    } cases[] = {
        {"wt_get_sftp_realpath", connection(nul),
         R"(failed to get sftp realpath. error[path "\0" holds a NUL byte])"},
        {"wt_get_sftp_readdir", connection(root() + nul + "x"),
         "failed to get sftp readdir. \"" + root() + "\\0x\" error[path \"" + root() +
             "\\0x\" holds a NUL byte]"},
        {"wt_get_sftp_realpath", connection(".", true, key),
         "failed to get sftp realpath. error[path " + quoted_key + " holds a NUL byte]"},
        {"wt_get_sftp_readdir", connection(root(), true, key),
         "failed to get sftp readdir. \"" + root() + "\" error[path " + quoted_key +
             " holds a NUL byte]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.command, c.args), (Json{{"err", c.answer}})) << c.command;
    // The program still answers, and the key path without the NUL logs in.
    Json home = call("wt_get_sftp_realpath", connection(".", true, sshd_->key_path()));
    EXPECT_TRUE(home.contains("ok")) << home;
}

// The copy's waits on a silent server once added up to three or four time-outs (the read, then
// the file's close, the SFTP shutdown and the disconnect); the run now fails one time-out after
// the server falls silent.
TEST_F(RemoteBrowsing, AServerFallingSilentMidCopyFailsTheRunAfterOneTimeOut) {
    constexpr auto kTimeOut = 30s;  // the program's own bound on every wait for the server
    const fs::path tree = sshd_->remote_root() / "proj";
    // Large enough that the copy is still reading it when the server is stopped.
    write_file(tree / "big.c", std::string(96 << 20, 'x'));
    Json request = local_registration("", "RemoteNotGit", Json::array(), "cf");
    request.update({{"sshHostAddress", "127.0.0.1"},
                    {"sshPort", sshd_->port()},
                    {"sshUsername", sshd_->user()},
                    {"sshPassword", sshd_->password()},
                    {"sshRemoteDirPath", tree.string()}});
    Json registered = call("register_project", request, 30s);
    ASSERT_TRUE(registered.contains("ok")) << registered;
    Json projects = call("get_projects");
    ASSERT_EQ(projects["ok"].size(), 1u) << projects;
    const fs::path copied = projects["ok"][0]["directory_path"].get<std::string>() + "/big.c";

    // The server falls silent as soon as the copy has written the first bytes of the file.
    const int started = send("start_project_analysis", {{"projectId", registered["ok"]}});
    std::unique_ptr<Sshd::Silence> silence;
    Json early;  // the run's answer, should it end before the copy begins
    // Generous: on a loaded machine the run may take long to reach the copy.
    for (auto until = std::chrono::steady_clock::now() + 180s;
         !silence && early.is_null() && std::chrono::steady_clock::now() < until;) {
        std::error_code ec;
        if (fs::exists(copied, ec) && fs::file_size(copied, ec) > 0)
            silence = sshd_->silence();
        else
            early = answer(started, 1ms);
    }
    ASSERT_TRUE(silence) << "the copy never began: " << early << "\n" << box_.log();
    const auto silent_at = std::chrono::steady_clock::now();
    ASSERT_LT(fs::file_size(copied), size_t(96 << 20))
        << "the copy ended before the server stopped";
    Json outcome = answer(started, 2 * kTimeOut);
    EXPECT_LT(std::chrono::steady_clock::now() - silent_at, 2 * kTimeOut);
    EXPECT_EQ(err_text(outcome).rfind("[Error] failed to git_add_commit", 0), 0u) << outcome;
}

}  // namespace
}  // namespace tw::test
