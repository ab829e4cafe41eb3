#include "command/analysis/remote_browse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "sshd_fixture.h"
#include "test_support.h"

namespace tw::command::analysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RemoteBrowseTest : public test::SshdTest {
  protected:
    SftpTarget target(const std::string& password = "") {
        return SftpTarget{"127.0.0.1",
                          sshd().port(),
                          sshd().user(),
                          true,
                          password.empty() ? sshd().password() : password,
                          ""};
    }
};

TEST_F(RemoteBrowseTest, RealpathResolvesTheLoginFolder) {
    auto home = wt_get_sftp_realpath(target(), ".");
    ASSERT_TRUE(home.ok()) << home.error().long_form();
    ASSERT_TRUE(home->is_string());
    EXPECT_EQ(home->get<std::string>().front(), '/');

    fs::path root = sshd().remote_root();
    auto dotted = wt_get_sftp_realpath(target(), (root / "." / ".." / root.filename()).string());
    ASSERT_TRUE(dotted.ok()) << dotted.error().long_form();
    EXPECT_EQ(*dotted, Json(root.string()));
}

TEST_F(RemoteBrowseTest, ReaddirListsFoldersOnlyInTheServersOrder) {
    fs::path root = sshd().remote_root() / "browse";
    fs::create_directories(root / "src");
    fs::create_directories(root / "docs and notes");
    test::write_file(root / "file.txt", "x");
    fs::create_directory_symlink(root / "src", root / "link-to-src");
    auto names = wt_get_sftp_readdir(target(), root.string() + "/");
    ASSERT_TRUE(names.ok()) << names.error().long_form();
    std::vector<std::string> got = *names;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"docs and notes", "src"}));

    fs::create_directories(root / "only-files");
    test::write_file(root / "only-files" / "a", "a");
    EXPECT_EQ(*wt_get_sftp_readdir(target(), (root / "only-files").string()), Json::array());
}

TEST_F(RemoteBrowseTest, FailuresAnswerTheirTexts) {
    fs::path root = sshd().remote_root();
    test::write_file(root / "plain.txt", "x");
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", "plain.txt"}, {"missing", "missing"}, {"it's gone", "it's gone"}};
    for (const auto& [name, quoted] : cases) {
        std::string path = (root / name).string();
        auto r = wt_get_sftp_readdir(target(), path);
        ASSERT_FALSE(r.ok()) << path;
        std::string prefix = "failed to get sftp readdir. \"" + root.string() + "/" + quoted +
                             "\" error[failed to sftp.readdir";
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    }
    auto wrong = wt_get_sftp_realpath(target("not the password"), ".");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message().rfind(
                  "failed to get sftp realpath. error[failed to get_ssh_sess", 0),
              0u)
        << wrong.error().message();
}

TEST(RemoteBrowse, ASilentServerFailsWithinTheTimeOut) {
    test::FakeServer silent([](int c) {
        char buf[256];
        while (read(c, buf, sizeof buf) > 0) {
        }
    });
    SftpTarget t{"127.0.0.1", silent.port(), "u", true, "p", "", 300ms};
    auto start = std::chrono::steady_clock::now();
    auto r = wt_get_sftp_readdir(t, "/");
    ASSERT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(r.error().message().find("failed to get_ssh_sess"), std::string::npos);
}

TEST(SshConfigHosts, ReadsTheUsersFileFromHome) {
    test::TempDir home;
    test::ScopedEnv env_home("HOME", home.str());
    auto missing = wt_get_ssh_config_hosts();
    ASSERT_FALSE(missing.ok());
    std::string path = home.str() + "/.ssh/config";
    EXPECT_EQ(missing.error().message().rfind(
                  "failed to get ssh config hosts. error[failed to open " + path, 0),
              0u)
        << missing.error().message();

    test::write_file(home / ".ssh/config",
                     "Host build !old\n  HostName 10.0.0.5\n  Port 2200\n  IdentityFile ~/.ssh/k1\n"
                     "  IdentityFile ~/.ssh/k2\nHost bare\n");
    auto hosts = wt_get_ssh_config_hosts();
    ASSERT_TRUE(hosts.ok()) << hosts.error().long_form();
    Json expected = Json::parse(R"([
      {"pattern":[{"pattern":"build","negated":false},{"pattern":"old","negated":true}],
       "params":{"hostName":"10.0.0.5","identityFile":["HOME/.ssh/k1","HOME/.ssh/k2"],
                 "port":2200,"user":null}},
      {"pattern":[{"pattern":"bare","negated":false}],
       "params":{"hostName":null,"identityFile":null,"port":null,"user":null}}])");
    expected[0]["params"]["identityFile"] = {home.str() + "/.ssh/k1", home.str() + "/.ssh/k2"};
    EXPECT_EQ(*hosts, expected);
}

}  // namespace
}  // namespace tw::command::analysis
