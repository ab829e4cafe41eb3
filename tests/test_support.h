// Small helpers shared by the test programs: temporary folders and running shell commands.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/env.h"

namespace tw::test {

// A fresh folder in this user's folder of test folders under the system's temporary folder,
// removed with everything in it at the end. A test killed on a time-out leaves its folders
// behind: each folder is locked while its test runs, and the first folder a later test program
// makes removes the unlocked ones.
class TempDir {
  public:
    TempDir() {
        static const bool swept = (sweep_left_behind(), true);
        (void)swept;
        for (int attempt = 0; attempt < 100 && lock_ < 0; ++attempt) {
            std::string tmpl = (parent() / "tw-test-XXXXXX").string();
            if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
            path_ = tmpl;
            lock_ = lock_folder(path_, LOCK_EX);
        }
        if (lock_ < 0) throw std::runtime_error("cannot lock a temporary folder");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        close(lock_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
    std::string str() const { return path_.string(); }

  private:
    // /tmp/tw-tests-<uid>: others may pass through it (the SSH test user reaches its folders)
    // but not list it.
    static std::filesystem::path parent() {
        static const std::filesystem::path dir = [] {
            auto p =
                std::filesystem::temp_directory_path() / ("tw-tests-" + std::to_string(geteuid()));
            mkdir(p.c_str(), 0711);
            struct stat st {};
            if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
                chmod(p.c_str(), 0711) != 0)
                throw std::runtime_error("unusable folder of test folders " + p.string());
            return p;
        }();
        return dir;
    }

    // A descriptor holding `how` on the folder `dir` that is still at its path, or -1. A sweep
    // may remove a folder between its making and its lock: the lock is then on a lost folder.
    static int lock_folder(const std::filesystem::path& dir, int how) {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat held {};
        struct stat named {};
        if (flock(fd, how) != 0 || fstat(fd, &held) != 0 || lstat(dir.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Removes the left-behind folders: those no running test holds.
    static void sweep_left_behind() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(parent(), ec)) {
            int fd = lock_folder(entry.path(), LOCK_EX | LOCK_NB);
            if (fd < 0) continue;
            std::filesystem::remove_all(entry.path(), ec);
            close(fd);
        }
    }

    std::filesystem::path path_;
    int lock_ = -1;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names of a folder's own entries, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The entries under `root`, relative and sorted; folders end in "/".
inline std::vector<std::string> file_tree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::end(it); ++it) {
        std::string rel = std::filesystem::relative(it->path(), root).string();
        out.push_back(it->is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Polls `condition` until it holds or `limit` has passed; whether it held.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

struct CommandOutput {
    int exit_code;
    std::string output;  // standard output only
};

// Runs a test-controlled shell command line (never built from untrusted input).
inline CommandOutput run_shell(const std::string& command) {
    CommandOutput r{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    int status = pclose(pipe);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Whether the shell finds `tool` (a command name, never built from untrusted input): a test
// that needs one says which is missing instead of failing on the shell's "not found".
inline bool tool_installed(const std::string& tool) {
    return run_shell("command -v '" + tool + "' >/dev/null 2>&1").exit_code == 0;
}

// A loopback TCP port that was free a moment ago (nothing listens on it now).
inline uint32_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A server on a free loopback port that hands the first connection to `serve`, on a thread of
// its own (a silent, garbled or minimal peer for network tests).
class FakeServer {
  public:
    template <class Serve>
    explicit FakeServer(Serve serve) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, serve] {
            int c = accept(fd_, nullptr, nullptr);
            if (c >= 0) {
                serve(c);
                close(c);
            }
        });
    }
    ~FakeServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint32_t port() const { return port_; }

  private:
    int fd_;
    uint32_t port_;
    std::thread thread_;
};

// Saves one environment variable and restores it at the end of the scope; sets it first when a
// value is given. Changes of TZ also reset the C library's idea of the local zone.
class ScopedEnv {
  public:
    explicit ScopedEnv(std::string name, std::optional<std::string> value = std::nullopt)
        : name_(std::move(name)), saved_(env::get(name_)) {
        if (value) set(*value);
    }
    ~ScopedEnv() {
        if (saved_)
            env::set(name_, *saved_);
        else
            env::unset(name_);
        if (name_ == "TZ") tzset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& value) {
        env::set(name_, value);
        if (name_ == "TZ") tzset();
    }

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace tw::test
