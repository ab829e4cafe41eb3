// A real sshd on 127.0.0.1 for the tests: its own configuration, host key, authorized keys and
// log in a temporary folder, logging in the unprivileged user that scripts/test-setup creates.
// HOME points at a temporary folder while it runs, so the known_hosts file the code under test
// reads and extends is a temporary one.
//
// Needs root (sshd must start as root to switch to the test user). When that or the test user
// is missing, the test is skipped with the reason.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/env.h"

namespace tw::test {

inline constexpr const char* kSshTestUser = "twinscope-ssh-test";
inline constexpr const char* kSshTestPasswordFile = "/var/lib/twinscope-test/ssh-password";

class Sshd {
  public:
    // Starts sshd, or returns nothing and sets `skip` to why it cannot run here. A start that
    // fails on a machine that has everything is a test failure, not a skip.
    static std::unique_ptr<Sshd> start(std::string& skip) {
        namespace fs = std::filesystem;
        if (geteuid() != 0) {
            skip = "SSH tests need root to start sshd (run them as root, as CI does)";
            return nullptr;
        }
        if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh-keygen")) {
            skip = "openssh-server is not installed (run scripts/install-deps)";
            return nullptr;
        }
        if (!getpwnam(kSshTestUser) || !fs::exists(kSshTestPasswordFile)) {
            skip = std::string("the SSH test user ") + kSshTestUser +
                   " is missing (run scripts/test-setup as root)";
            return nullptr;
        }
        fs::create_directories("/run/sshd");
        auto d = std::unique_ptr<Sshd>(new Sshd());
        d->launch();
        return d;
    }

    ~Sshd() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    uint32_t port() const { return port_; }
    std::string user() const { return kSshTestUser; }
    const std::string& password() const { return password_; }
    // A private key without passphrase, and one protected by passphrase().
    std::string key_path() const { return (dir_ / "id_plain").string(); }
    std::string protected_key_path() const { return (dir_ / "id_protected").string(); }
    std::string passphrase() const { return "correct horse"; }
    // The server's public host key line ("ssh-ed25519 AAAA... comment").
    std::string host_key_line() const { return trim(read_file(dir_ / "host_key.pub")); }
    // An unrelated key of the same type, for a known_hosts entry that does not match.
    std::string other_key_line() const { return trim(read_file(dir_ / "other_key.pub")); }
    // The HOME of the test and its known_hosts file.
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path known_hosts() const { return home() / ".ssh" / "known_hosts"; }
    std::string log() const { return read_file(dir_ / "sshd.log"); }
    // A folder the test user can reach, for remote paths.
    std::filesystem::path remote_root() const { return dir_ / "remote"; }

    // Stops (SIGSTOP) every process sshd started for its sessions, so that the server falls
    // silent mid-exchange without closing a connection; they go on again when the returned
    // guard is dropped.
    class Silence {
      public:
        explicit Silence(std::vector<pid_t> pids) : pids_(std::move(pids)) {
            for (pid_t p : pids_) kill(p, SIGSTOP);
        }
        ~Silence() {
            for (pid_t p : pids_) kill(p, SIGCONT);
        }
        Silence(const Silence&) = delete;
        Silence& operator=(const Silence&) = delete;
        size_t size() const { return pids_.size(); }

      private:
        std::vector<pid_t> pids_;
    };
    std::unique_ptr<Silence> silence() const {
        return std::make_unique<Silence>(descendants_of(pid_));
    }

  private:
    Sshd() = default;

    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    static uint32_t free_port() { return free_loopback_port(); }

    // Every process below `root`, from the parent ids in /proc/<pid>/stat.
    static std::vector<pid_t> descendants_of(pid_t root) {
        std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_file(e.path() / "stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            // After the name: " <state> <ppid> ...".
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1)
                parents.emplace_back(pid_t(std::stoi(name)), pid_t(ppid));
        }
        std::vector<pid_t> found{root};
        for (size_t i = 0; i < found.size(); ++i)
            for (const auto& [pid, parent] : parents)
                if (parent == found[i]) found.push_back(pid);
        found.erase(found.begin());
        return found;
    }

    static bool accepts(uint32_t port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    void keygen(const std::string& name, const std::string& passphrase) {
        auto out = run_shell("ssh-keygen -q -t ed25519 -N '" + passphrase + "' -C tw-test -f '" +
                             (dir_ / name).string() + "' </dev/null 2>&1");
        ASSERT_EQ(out.exit_code, 0) << out.output;
    }

    std::string config_text() const {
        return "ListenAddress 127.0.0.1\n"
               "Port " +
               std::to_string(port_) +
               "\n"
               "HostKey " +
               (dir_ / "host_key").string() +
               "\n"
               "PidFile " +
               (dir_ / "sshd.pid").string() +
               "\n"
               "AuthorizedKeysFile " +
               (dir_ / "authorized_keys").string() +
               "/%u\n"
               "UsePAM no\n"
               "PasswordAuthentication yes\n"
               "KbdInteractiveAuthentication no\n"
               "PubkeyAuthentication yes\n"
               "PermitRootLogin no\n"
               "AllowUsers " +
               std::string(kSshTestUser) +
               "\n"
               "StrictModes no\n"
               "MaxAuthTries 20\n"
               "LogLevel VERBOSE\n"
               "Subsystem sftp internal-sftp\n";
    }

    // Starts sshd on port_; on success pid_ is set, else its log is returned.
    std::string run_server() {
        std::string config = (dir_ / "sshd_config").string();
        std::string log = (dir_ / "sshd.log").string();
        write_file(config, config_text());
        std::filesystem::remove(log);
        std::filesystem::remove(dir_ / "sshd.pid");
        pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config.c_str(), "-E", log.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) return "fork failed";
        // Readiness poll, a few seconds at most. sshd writes its pid file once it listens: our
        // child's pid there means the port is ours.
        std::filesystem::path pid_file = dir_ / "sshd.pid";
        for (int i = 0; i < 250; ++i) {
            if (trim(read_file(pid_file)) == std::to_string(pid) && accepts(port_)) {
                pid_ = pid;
                return {};
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return read_file(log);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return "sshd does not listen: " + read_file(log);
    }

    void launch() {
        namespace fs = std::filesystem;
        dir_ = tmp_.path();
        // The test user must reach the authorized keys and the remote folders.
        chmod(dir_.c_str(), 0755);
        password_ = trim(read_file(kSshTestPasswordFile));
        keygen("host_key", "");
        keygen("other_key", "");
        keygen("id_plain", "");
        keygen("id_protected", passphrase());
        fs::create_directories(dir_ / "authorized_keys");
        write_file(dir_ / "authorized_keys" / kSshTestUser,
                   read_file(dir_ / "id_plain.pub") + read_file(dir_ / "id_protected.pub"));
        chmod((dir_ / "authorized_keys").c_str(), 0755);
        chmod((dir_ / "authorized_keys" / kSshTestUser).c_str(), 0644);
        fs::create_directories(remote_root());
        chmod(remote_root().c_str(), 0755);
        fs::create_directories(home());

        // A port can be taken between choosing and binding it (tests run in parallel): retry.
        std::string log_text;
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = free_port();
            log_text = run_server();
        }
        ASSERT_GT(pid_, 0) << "sshd did not start: " << log_text;

        home_.emplace("HOME", home().string());
    }

    TempDir tmp_;
    std::filesystem::path dir_;
    std::string password_;
    uint32_t port_ = 0;
    pid_t pid_ = -1;
    std::optional<ScopedEnv> home_;
};

// Base of tests that need the server: starts it per test and skips when it cannot run here.
class SshdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string skip;
        sshd_ = Sshd::start(skip);
        if (!sshd_) GTEST_SKIP() << skip;
    }
    Sshd& sshd() { return *sshd_; }

    std::unique_ptr<Sshd> sshd_;
};

}  // namespace tw::test
