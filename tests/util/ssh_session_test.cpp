#include "util/ssh_session.h"

#include <libssh2.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "sshd_fixture.h"
#include "test_support.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using file_util::get_ssh_sess;
using test::read_file;
using test::write_file;

// The remote side runs whatever /bin/sh makes of the quoted word: it must be the text itself.
TEST(QuoteShellWord, EveryCharacterReachesTheShellLiterally) {
    const std::string cases[] = {
        "plain", "with space", "it's", "\"double\"", "$HOME",   "`id`",
        "a\\b",  "new\nline",  "''",   "",           "$(id) *", "-n",
    };
    for (const auto& text : cases) {
        std::string quoted = ssh::quote_shell_word(text);
        auto out = test::run_shell("printf '%s' " + quoted);
        EXPECT_EQ(out.output, text) << "quoted as " << quoted;
    }
    EXPECT_EQ(ssh::quote_shell_word("it's"), "'it'\\''s'");
}

TEST(KnownHostsName, PortTwentyTwoIsTheBareHost) {
    EXPECT_EQ(ssh::known_hosts_name("example.org", 22), "example.org");
    EXPECT_EQ(ssh::known_hosts_name("127.0.0.1", 2222), "[127.0.0.1]:2222");
}

// A loopback listener that accepts and then does what `serve` says with the connection.
using test::FakeServer;

uint32_t closed_port() {
    return test::free_loopback_port();
}

TEST(GetSshSess, FailsAtTheStepThatFails) {
    uint32_t port = closed_port();
    auto refused = get_ssh_sess("127.0.0.1", port, "u", true, "p", "");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "failed to TcpStream::connect. 127.0.0.1:" + std::to_string(port));
    EXPECT_NE(refused.error().long_form().find("Connection refused"), std::string::npos);

    FakeServer not_ssh([](int c) {
        const char text[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
        (void)!write(c, text, sizeof text - 1);
    });
    auto garbled = get_ssh_sess("127.0.0.1", not_ssh.port(), "u", true, "p", "", 2s);
    ASSERT_FALSE(garbled.ok());
    EXPECT_EQ(garbled.error().message(), "failed to sess.handshake");
}

TEST(GetSshSess, ASilentServerTimesOut) {
    FakeServer silent([](int c) {
        char buf[256];
        while (read(c, buf, sizeof buf) > 0) {
        }
    });
    auto start = std::chrono::steady_clock::now();
    auto r = get_ssh_sess("127.0.0.1", silent.port(), "u", true, "p", "", 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to sess.handshake");
    EXPECT_LT(took, 10s);
}

class SshSessionTest : public test::SshdTest {};

TEST_F(SshSessionTest, PasswordLoginRecordsANewHostOnce) {
    ASSERT_FALSE(std::filesystem::exists(sshd().known_hosts()));
    auto sess = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), true, sshd().password(),
                             "ignored passphrase");
    ASSERT_TRUE(sess.ok()) << sess.error().long_form();

    // One line in OpenSSH's form: "[host]:port type key", with the server's very key.
    std::string recorded = read_file(sshd().known_hosts());
    std::string host_key = sshd().host_key_line();
    std::string type_and_key = host_key.substr(0, host_key.rfind(' '));
    EXPECT_EQ(recorded, "[127.0.0.1]:" + std::to_string(sshd().port()) + " " + type_and_key + "\n");

    // A known host is accepted and not recorded again.
    auto again =
        get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), true, sshd().password(), "");
    ASSERT_TRUE(again.ok()) << again.error().long_form();
    EXPECT_EQ(read_file(sshd().known_hosts()), recorded);

    // Also when the file has Windows line ends.
    std::string crlf = recorded.substr(0, recorded.size() - 1) + "\r\n";
    write_file(sshd().known_hosts(), crlf);
    auto crlf_again =
        get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), true, sshd().password(), "");
    ASSERT_TRUE(crlf_again.ok()) << crlf_again.error().long_form();
    EXPECT_EQ(read_file(sshd().known_hosts()), crlf);

    // The session works: SFTP resolves the login folder.
    auto sftp = sess->open_sftp();
    ASSERT_TRUE(sftp.ok()) << sftp.error().long_form();
    auto home = sftp->realpath(".");
    ASSERT_TRUE(home.ok()) << home.error().long_form();
    EXPECT_EQ(*home, "/home/" + sshd().user());
}

TEST_F(SshSessionTest, KeyLogin) {
    auto plain =
        get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false, sshd().key_path(), "");
    EXPECT_TRUE(plain.ok()) << plain.error().long_form();

    auto protected_key = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false,
                                      sshd().protected_key_path(), sshd().passphrase());
    EXPECT_TRUE(protected_key.ok()) << protected_key.error().long_form();

    auto no_passphrase = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false,
                                      sshd().protected_key_path(), "");
    ASSERT_FALSE(no_passphrase.ok());
    EXPECT_EQ(no_passphrase.error().message(), "failed to sess.userauth_pubkey_file");
    EXPECT_EQ(no_passphrase.error().chain().size(), 2u);
}

TEST_F(SshSessionTest, WrongPasswordIsRefused) {
    auto r = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), true, "not the password", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to sess.userauth_password");
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_NE(r.error().chain()[1].find("Authentication failed"), std::string::npos);
}

// A recorded key that differs ends the connection before any credential reaches the server.
TEST_F(SshSessionTest, ChangedOrRevokedHostKeyIsRefusedBeforeLogin) {
    const std::string name = "[127.0.0.1]:" + std::to_string(sshd().port());
    const std::string cases[] = {
        "# a comment\n" + name + " " + sshd().other_key_line() + "\n",
        name + " " + sshd().other_key_line() + "\r\n",
        "@revoked " + name + " " + sshd().host_key_line() + "\n" + name + " " +
            sshd().host_key_line() + "\n",
    };
    for (const auto& content : cases) {
        write_file(sshd().known_hosts(), content);
        auto r =
            get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), true, sshd().password(), "");
        ASSERT_FALSE(r.ok()) << content;
        EXPECT_NE(r.error().message().find(name), std::string::npos) << r.error().message();
        EXPECT_EQ(read_file(sshd().known_hosts()), content);
    }
    std::string log = sshd().log();
    EXPECT_EQ(log.find("password for"), std::string::npos) << log;
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
}

// The user's file is extended, never rewritten: other lines, unreadable ones and a missing final
// line break stay as they were.
TEST_F(SshSessionTest, NewHostIsAppendedToTheUsersFile) {
    const std::string existing =
        "|1|garbage that libssh2 cannot read\n"
        "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE2Xb2uJXx8GkC0rX2s8iO5m4vO1w0j1tY0G "
        "no-newline";
    write_file(sshd().known_hosts(), existing);
    auto r = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false, sshd().key_path(), "");
    ASSERT_TRUE(r.ok()) << r.error().long_form();
    std::string now = read_file(sshd().known_hosts());
    ASSERT_EQ(now.substr(0, existing.size()), existing);
    EXPECT_EQ(now.substr(existing.size(), 2 + std::to_string(sshd().port()).size() + 12),
              "\n[127.0.0.1]:" + std::to_string(sshd().port()) + " ");
}

TEST_F(SshSessionTest, ChannelRunsACommand) {
    auto sess =
        get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false, sshd().key_path(), "");
    ASSERT_TRUE(sess.ok()) << sess.error().long_form();
    auto ch = sess->open_channel();
    ASSERT_TRUE(ch.ok()) << ch.error().long_form();
    ASSERT_TRUE(ch->exec("echo out; echo err >&2; exit 3").ok());
    auto out = ch->read_stdout_to_end();
    ASSERT_TRUE(out.ok()) << out.error().long_form();
    EXPECT_EQ(*out, "out\n");
    auto status = ch->close();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 3);
}

TEST_F(SshSessionTest, SftpListsStatsAndReads) {
    namespace fs = std::filesystem;
    fs::path root = sshd().remote_root() / "tree";
    write_file(root / "a.txt", "hello");
    fs::create_directories(root / "sub");
    fs::create_symlink(root / "sub", root / "link");
    auto sess =
        get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false, sshd().key_path(), "");
    ASSERT_TRUE(sess.ok()) << sess.error().long_form();
    auto sftp = sess->open_sftp();
    ASSERT_TRUE(sftp.ok()) << sftp.error().long_form();

    auto entries = sftp->read_dir(root.string());
    ASSERT_TRUE(entries.ok()) << entries.error().long_form();
    std::map<std::string, std::pair<bool, bool>> kinds;  // name -> (dir, file)
    for (const auto& e : *entries) kinds[e.name] = {e.is_dir(), e.is_file()};
    using K = std::pair<bool, bool>;
    EXPECT_EQ(kinds,
              (std::map<std::string, K>{
                  {"a.txt", {false, true}}, {"sub", {true, false}}, {"link", {false, false}}}));

    // stat follows the link.
    auto link = sftp->stat((root / "link").string());
    ASSERT_TRUE(link.ok() && link->has_value());
    EXPECT_EQ(**link & 0170000, 0040000u);

    auto file = sftp->open_read((root / "a.txt").string());
    ASSERT_TRUE(file.ok()) << file.error().long_form();
    auto text = file->read_to_end();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "hello");
    // A bound the file just fits in reads it; one byte less refuses it.
    for (const auto& [max, result] :
         {std::pair<size_t, std::string>{5, "hello"}, {4, "file is larger than 4 bytes"}}) {
        auto bounded = sftp->open_read((root / "a.txt").string());
        ASSERT_TRUE(bounded.ok()) << bounded.error().long_form();
        auto read = bounded->read_to_end(max);
        EXPECT_EQ(read.ok() ? *read : read.error().message(), result);
    }

    for (const std::string missing : {"nope", "a.txt/x"}) {
        EXPECT_FALSE(sftp->read_dir((root / missing).string()).ok());
        auto r = sftp->open_read((root / missing).string());
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find("sftp status"), std::string::npos)
            << r.error().message();
    }
}

// A server that falls silent while a file is being read costs one time-out: the session gives
// up then, so a later request, the file's close, the SFTP shutdown and the disconnect do not each
// wait for it again.
TEST_F(SshSessionTest, ASessionThatTimedOutIsGivenUpWithoutFurtherWaits) {
    constexpr auto kWait = 3000ms;
    const std::filesystem::path big = sshd().remote_root() / "big.bin";
    write_file(big, std::string(8 << 20, 'x'));
    std::unique_ptr<test::Sshd::Silence> silence;
    std::chrono::steady_clock::time_point timed_out;
    {
        auto sess = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false,
                                 sshd().key_path(), "", kWait);
        ASSERT_TRUE(sess.ok()) << sess.error().long_form();
        auto sftp = sess->open_sftp();
        ASSERT_TRUE(sftp.ok()) << sftp.error().long_form();
        auto file = sftp->open_read(big.string());
        ASSERT_TRUE(file.ok()) << file.error().long_form();
        char first[16];
        ASSERT_TRUE(file->read(first, sizeof first).ok());

        silence = sshd().silence();
        ASSERT_GT(silence->size(), 0u);
        EXPECT_FALSE(file->read_to_end().ok());
        timed_out = std::chrono::steady_clock::now();
        EXPECT_FALSE(sftp->stat(big.string()).ok());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - timed_out, kWait / 2)
        << "the session waited again after its first time-out";
}

// A close whose failure nobody reads (a file's after its last read, the SFTP shutdown) that times
// out gives the session up as well: the next request fails at once instead of waiting as long
// again, so a server falling silent between two requests costs one time-out.
TEST_F(SshSessionTest, ACloseThatTimesOutGivesTheSessionUpToo) {
    constexpr auto kWait = 3000ms;
    const std::string small = (sshd().remote_root() / "small.c").string();
    write_file(small, "int x;");
    struct Case {
        const char* close;
        bool file_open;  // a file read to its end is open when the server falls silent
    } cases[] = {{"a file's close", true}, {"the SFTP shutdown", false}};
    for (const Case& c : cases) {
        auto sess = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false,
                                 sshd().key_path(), "", kWait);
        ASSERT_TRUE(sess.ok()) << sess.error().long_form();
        auto opened = sess->open_sftp();
        ASSERT_TRUE(opened.ok()) << opened.error().long_form();
        std::optional<ssh::Sftp> sftp(std::move(*opened));
        std::optional<ssh::SftpFile> file;
        if (c.file_open) {
            auto f = sftp->open_read(small);
            ASSERT_TRUE(f.ok()) << f.error().long_form();
            file.emplace(std::move(*f));
            auto text = file->read_to_end();
            ASSERT_TRUE(text.ok()) << text.error().long_form();
        }

        auto silence = sshd().silence();
        const auto silent_at = std::chrono::steady_clock::now();
        bool next_failed;
        if (c.file_open) {
            file.reset();
            next_failed = !sftp->stat(small).ok();
        } else {
            sftp.reset();
            next_failed = !sess->open_sftp().ok();
        }
        EXPECT_TRUE(next_failed) << c.close;
        EXPECT_LT(std::chrono::steady_clock::now() - silent_at, kWait * 3 / 2)
            << "the request after " << c.close << " waited again";
    }
}

// What the server takes of the client's sends, as when it stops reading: every send finds the
// socket's buffer full once `sends_left` sends have gone through, until the socket is shut down
// (the session given up). With `half_of_first`, the first send that stalls still takes half.
struct SendStall {
    std::atomic<long> sends{0};
    std::atomic<long> sends_left{-1};  // -1: no stall
    std::atomic<bool> half_of_first{false};
};
SendStall stall;

ssize_t stalling_send(libssh2_socket_t fd, const void* buffer, size_t length, int flags, void**) {
    ++stall.sends;
    if (stall.sends_left > 0) {
        --stall.sends_left;
    } else if (stall.sends_left == 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) {
            if (!stall.half_of_first.exchange(false)) return -EAGAIN;
            length /= 2;
        }
    }
    ssize_t n = ::send(fd, buffer, length, flags);
    return n < 0 ? -errno : n;
}

// A close that times out while its request is still being sent (not at all, or in part) gives
// the session up, so that the next request fails at once, and its handle is freed all the same
// (the leak checker of the sanitizer build, or valgrind, would see it otherwise): a file's close
// and a listing's close.
TEST_F(SshSessionTest, ACloseThatTimesOutWhileBeingSentIsFreedAndGivesTheSessionUp) {
    constexpr auto kWait = 1500ms;
    const std::filesystem::path folder = sshd().remote_root() / "listed";
    write_file(folder / "small.c", "int x;");
    const std::string small = (folder / "small.c").string();
    struct Case {
        const char* name;
        bool listing;
        bool half_sent;
    } cases[] = {{"a file's close, nothing sent", false, false},
                 {"a file's close, half sent", false, true},
                 {"a listing's close", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sess = get_ssh_sess("127.0.0.1", sshd().port(), sshd().user(), false,
                                 sshd().key_path(), "", kWait);
        ASSERT_TRUE(sess.ok()) << sess.error().long_form();
        auto sftp = sess->open_sftp();
        ASSERT_TRUE(sftp.ok()) << sftp.error().long_form();
        libssh2_session_callback_set(sess->raw(), LIBSSH2_CALLBACK_SEND,
                                     reinterpret_cast<void*>(&stalling_send));
        stall.sends_left = -1;
        stall.half_of_first = c.half_sent;
        std::chrono::steady_clock::time_point stalled_at;
        if (c.listing) {
            // A listing's close is its last request: counted on a first listing, stalled on
            // the second.
            const long before = stall.sends;
            ASSERT_TRUE(sftp->read_dir(folder.string()).ok());
            stall.sends_left = stall.sends - before - 1;
            stalled_at = std::chrono::steady_clock::now();
            auto listed = sftp->read_dir(folder.string());
            ASSERT_TRUE(listed.ok()) << listed.error().long_form();
            EXPECT_EQ(listed->size(), 1u);
        } else {
            std::optional<ssh::SftpFile> file;
            auto f = sftp->open_read(small);
            ASSERT_TRUE(f.ok()) << f.error().long_form();
            file.emplace(std::move(*f));
            ASSERT_TRUE(file->read_to_end().ok());
            stall.sends_left = 0;
            stalled_at = std::chrono::steady_clock::now();
            file.reset();
        }
        EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, kWait / 2) << "no close stalled";
        EXPECT_FALSE(sftp->stat(small).ok());
        EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, kWait * 3 / 2)
            << "the request after the close waited again";
        stall.sends_left = -1;
    }
}

}  // namespace
}  // namespace tw
