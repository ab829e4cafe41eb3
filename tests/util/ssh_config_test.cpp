/*
 * Checks the ssh config parser in three ways: against expected blocks written out by hand, against
 * the installed OpenSSH client, and on faulty input and files. For the comparison, each text goes
 * both to ssh -G and to the parser; since the parser returns separate host blocks while ssh prints
 * final values, resolve first merges the blocks for one host name. Both sides then meet as
 * Resolved values.
 */
#include "util/ssh_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tw::ssh_config {
namespace {

using Clauses = std::vector<HostClause>;
using Files = std::vector<std::string>;

// A fixed home folder makes the expansion of "~" independent of the account that runs the tests.
const std::optional<std::string> kHome = "/home/u";

// A parse failure is recorded but does not stop the caller, which gets an empty list; callers
// therefore assert the size before they index.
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
    // Within a block the first HostName wins, so second.example.org is dropped, whereas
    // IdentityFile lines add up in order.
    EXPECT_EQ(hosts[0].params.host_name, "a.example.org");
    EXPECT_EQ(hosts[0].params.port, 2222);
    EXPECT_EQ(hosts[0].params.user, "alice");
    EXPECT_EQ(hosts[0].params.identity_file, (Files{"/home/u/.ssh/id_a", "/keys/with space"}));
    EXPECT_EQ(hosts[1].pattern, (Clauses{{"*", false}}));
    EXPECT_EQ(hosts[1].params.user, "bob");
    EXPECT_EQ(hosts[2].pattern, (Clauses{{"plain", false}}));
    EXPECT_EQ(hosts[2].params, HostParams{});
}

// A word that begins with "#" ends its line, as in ssh; a "#" inside a word or quotes does not.
// A byte-order mark before the first line is skipped.
TEST(SshConfigParse, CommentWordsEndTheLineAndAByteOrderMarkIsSkipped) {
    auto hosts = parsed(
        "\xEF\xBB\xBFHost work # office box\n"
        "  HostName w.example # the office\n"
        "  Port 2200 #x\n"
        "  IdentityFile /k/a #b\n"
        "Host a#b \"#q\" #c d\n"
        "Host # a block that no host matches\n"
        "  User nobody\n");
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].pattern, (Clauses{{"work", false}}));
    EXPECT_EQ(hosts[0].params.host_name, "w.example");
    EXPECT_EQ(hosts[0].params.port, 2200);
    EXPECT_EQ(hosts[0].params.identity_file, (Files{"/k/a"}));
    // Quoting makes "#q" a pattern, while the bare #c ends the line and takes d with it.
    EXPECT_EQ(hosts[1].pattern, (Clauses{{"a#b", false}, {"#q", false}}));
    // The block exists although its pattern list is empty, so that User nobody lands here and not
    // in the block before it. A bare "Host" with no comment is an error instead, as
    // FaultsNameTheirLine checks.
    EXPECT_EQ(hosts[2].pattern, Clauses{});
    EXPECT_EQ(hosts[2].params.user, "nobody");
}

// The same lines read by this machine's OpenSSH client (ssh -G prints what it would use for a
// host): the values our blocks give a host must be the ones ssh gives it.
struct Resolved {
    std::string host_name, user;
    uint16_t port = 22;
    Files identity_files;
    bool operator==(const Resolved&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Resolved; a mismatch then prints readable values instead of raw bytes.
void PrintTo(const Resolved& r, std::ostream* os) {
    *os << r.user << "@" << r.host_name << ":" << r.port << " "
        << ::testing::PrintToString(r.identity_files);
}

// Stands in for a missing User line, for which ssh uses the name of the local account. It is empty
// if the user id has no passwd entry.
std::string login_name() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Exact patterns only: the rows use no wildcards. The first value found wins, as in ssh.
Resolved resolve(const std::vector<Host>& hosts, const std::string& name) {
    // Empty optionals mark values not yet found, so a later block can fill only what earlier ones
    // left open.
    std::optional<std::string> host_name, user;
    std::optional<uint16_t> port;
    Files files;
    for (const Host& h : hosts) {
        bool hit = false, refused = false;
        // The conditional picks which flag to update. A negated match rules the block out wherever
        // it stands in the list: "a !b" accepts a and refuses b, and "b !b" would refuse b too.
        for (const HostClause& c : h.pattern) (c.negated ? refused : hit) |= c.pattern == name;
        if (!hit || refused) continue;
        if (!host_name) host_name = h.params.host_name;
        if (!user) user = h.params.user;
        if (!port) port = h.params.port;
        // Key files are the exception to the first value winning: every matching block adds its
        // own.
        if (h.params.identity_file)
            files.insert(files.end(), h.params.identity_file->begin(),
                         h.params.identity_file->end());
    }
    return {host_name.value_or(name), user.value_or(login_name()), port.value_or(22), files};
}

// Both arguments sit in single quotes, so a host such as #q reaches ssh as a word and not as a
// shell comment; neither may contain a single quote itself. A non-zero exit gives nullopt.
std::optional<Resolved> ask_ssh(const std::string& file, const std::string& name) {
    auto out = test::run_shell("ssh -G -F '" + file + "' '" + name + "' </dev/null 2>/dev/null");
    if (out.exit_code != 0) return std::nullopt;
    Resolved r;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
        // Only the first blank separates key from value, which keeps a path like "/k/with space"
        // whole.
        size_t blank = line.find(' ');
        std::string key = line.substr(0, blank), value = line.substr(blank + 1);
        if (key == "hostname") r.host_name = value;
        if (key == "user") r.user = value;
        if (key == "port") r.port = uint16_t(std::stoi(value));
        if (key == "identityfile") r.identity_files.push_back(value);
    }
    return r;
}

TEST(SshConfigParse, ReadsLinesAsTheOpenSshClientDoes) {
    // The client serves as the reference here, so without it there is nothing to compare with and
    // the test is skipped.
    if (test::run_shell("command -v ssh >/dev/null").exit_code != 0)
        GTEST_SKIP() << "no ssh client (openssh-client) here";
    struct Case {
        std::string text, host;
        bool byte_order_mark = false;  // ssh itself refuses one: it is given the text without
    } cases[] = {
        {"Host work # office box\n  HostName w.example\n", "work"},
        {"Host work # office box\n  HostName w.example\n", "office"},
        {"Host work #office\n  Port 2100\n", "work"},
        {"Host a#b\n  HostName h\n", "a#b"},
        {"Host \"#q\"\n  Port 2201\n", "#q"},
        {"Host work\n  HostName h # c\n  Port 2200 #x\n  User bob # x y\n"
         "  IdentityFile /k/a #b\n  IdentityFile \"/k/with space\" # z\n",
         "work"},
        {"Host # nothing\n  Port 2300\nHost b\n  HostName bb\n", "b"},
        {"  # Host work\nHost work\n  Port 2400\n", "work"},
        {"Host=work #x\nHostName=h #c\n", "work"},
        {"Host work\n  HostName w.example\n  Port 2500\n", "work", true},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        test::write_file(dir / "config", c.text);
        auto oracle = ask_ssh((dir / "config").string(), c.host);
        ASSERT_TRUE(oracle) << "ssh -G refused:\n" << c.text;
        auto ours = parse(c.byte_order_mark ? "\xEF\xBB\xBF" + c.text : c.text, kHome);
        ASSERT_TRUE(ours.ok()) << c.text << ours.error().long_form();
        Resolved got = resolve(*ours, c.host);
        // With no IdentityFile in the config, ssh -G still lists its default key files, while
        // resolve leaves the list empty; without this the rows that name no key would differ.
        if (got.identity_files.empty()) oracle->identity_files.clear();  // ssh's defaults
        EXPECT_EQ(got, *oracle) << c.text << "host " << c.host;
    }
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
        {"Host a\nHostName # none\n", "line 2: hostname has no value"},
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
    // The outer message names only the path; the system's reason is a cause, so it has to be
    // looked for in the long form.
    EXPECT_NE(missing.error().long_form().find("No such file or directory"), std::string::npos);

    // A FIFO would block a plain open for ever; it is refused at once.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = read_file((dir / "fifo").string(), kHome);
    ASSERT_FALSE(fifo.ok());
    EXPECT_NE(fifo.error().long_form().find("not a regular file"), std::string::npos);

    test::write_file(dir / "bad", "Host x\nPort -1\n");
    auto bad = read_file((dir / "bad").string(), kHome);
    ASSERT_FALSE(bad.ok());
    // The parser knows only the line and read_file knows the path, so the path wraps the line
    // fault as its cause.
    EXPECT_EQ(bad.error().long_form(), "failed to parse " + (dir / "bad").string() +
                                           "\n\nCaused by:\n    line 2: bad port \"-1\"");
}

}  // namespace
}  // namespace tw::ssh_config
