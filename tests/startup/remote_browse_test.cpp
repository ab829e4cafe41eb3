// The remote folder commands of the registration page, called over the bridge of the running
// program against a real sshd on loopback: the texts of their failures, and path arguments that
// hold a NUL.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "running.h"
#include "sshd_fixture.h"

namespace tw::test {
namespace {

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

}  // namespace
}  // namespace tw::test
