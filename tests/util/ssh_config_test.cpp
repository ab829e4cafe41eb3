#include "util/ssh_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tw::ssh_config {
namespace {

using Clauses = std::vector<HostClause>;
using Files = std::vector<std::string>;

const std::optional<std::string> kHome = "/home/u";

std::vector<Host> parsed(const std::string& text) {
    auto r = parse(text, kHome);
    EXPECT_TRUE(r.ok()) << r.error().long_form();
    return r.ok() ? *r : std::vector<Host>{};
}

TEST(SshConfigParse, HostBlocksAndTheirFourValues) {
    auto hosts = parsed(
        "# global lines join no block\n"
        "ServerAliveInterval 30\n"
        "User nobody\n"
        "\n"
        "Host a !b\n"
        "  HostName a.example.org\n"
        "  hostname second.example.org\n"
        "  PORT=2222\n"
        "  User = alice\n"
        "  IdentityFile ~/.ssh/id_a\n"
        "  IdentityFile \"/keys/with space\"\n"
        "  ForwardAgent yes\n"
        "Host *\n"
        "\tuser\tbob\r\n"
        "Match host c\n"
        "  User carol\n"
        "  Port 99999\n"  // a Match block's lines are not read into any host block
        "Host plain\n");
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].pattern, (Clauses{{"a", false}, {"b", true}}));
    EXPECT_EQ(hosts[0].params.host_name, "a.example.org");
    EXPECT_EQ(hosts[0].params.port, 2222);
    EXPECT_EQ(hosts[0].params.user, "alice");
    EXPECT_EQ(hosts[0].params.identity_file, (Files{"/home/u/.ssh/id_a", "/keys/with space"}));
    EXPECT_EQ(hosts[1].pattern, (Clauses{{"*", false}}));
    EXPECT_EQ(hosts[1].params.user, "bob");
    EXPECT_EQ(hosts[2].pattern, (Clauses{{"plain", false}}));
    EXPECT_EQ(hosts[2].params, HostParams{});
}

TEST(SshConfigParse, FaultsNameTheirLine) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"Host a\nPort 0\n", "line 2: bad port \"0\""},
        {"Host a\n\nPort 65536\n", "line 3: bad port \"65536\""},
        {"Host a\nPort 22x\n", "line 2: bad port \"22x\""},
        {"Host a\nHostName\n", "line 2: hostname has no value"},
        {"Host\n", "line 1: host has no pattern"},
        {"Host a\nIdentityFile \"/open\n", "line 2: unterminated quote"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text, kHome);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(SshConfigReadFile, OpensOnlyARegularFile) {
    test::TempDir dir;
    auto missing = read_file((dir / "none").string(), kHome);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "failed to open " + (dir / "none").string());
    EXPECT_NE(missing.error().long_form().find("No such file or directory"), std::string::npos);

    // A FIFO would block a plain open for ever; it is refused at once.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = read_file((dir / "fifo").string(), kHome);
    ASSERT_FALSE(fifo.ok());
    EXPECT_NE(fifo.error().long_form().find("not a regular file"), std::string::npos);

    test::write_file(dir / "bad", "Host x\nPort -1\n");
    auto bad = read_file((dir / "bad").string(), kHome);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().long_form(), "failed to parse " + (dir / "bad").string() +
                                           "\n\nCaused by:\n    line 2: bad port \"-1\"");
}

}  // namespace
}  // namespace tw::ssh_config
