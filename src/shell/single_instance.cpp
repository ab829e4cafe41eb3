#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "shell/page_bridge.h"
#include "shell/unix_address.h"
#include "util/app_dirs.h"
#include "util/env.h"
#include "util/json_util.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/posix_file.h"
#include "util/standard_output.h"

namespace tw::shell {
namespace {

constexpr const char* kTarget = "twinscope::shell::single_instance";
constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr int kReadTimeoutMs = 2000;

namespace fs = std::filesystem;

Error sys_error(const std::string& what) {
    return Error(fmt::format("{}: {}", what, os_error_text(errno)));
}

using Fd = UniqueFd;

Result<sockaddr_un> socket_address(const fs::path& path) {
    if (auto addr = unix_address(path)) return *addr;
    return Error(
        fmt::format("the socket path {} is {} bytes long; a Unix socket path holds at most {}",
                    path.string(), path.native().size(), kMaxUnixPathBytes));
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
           peer_allowed(cred.uid, geteuid());
}

// Reads one line from a connected peer, giving up after a quiet spell or at the size bound.
std::optional<std::string> read_request(int fd) {
    std::string data;
    char buf[4096];
    while (data.size() < kMaxRequestBytes) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0) return std::nullopt;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, size_t(n));
        if (auto nl = data.find('\n'); nl != std::string::npos) return data.substr(0, nl);
    }
    return data.empty() ? std::nullopt : std::optional<std::string>(data);
}

std::optional<StartRequest> parse_request(const std::string& line) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto argv = j.find("argv");
    auto cwd = j.find("cwd");
    if (argv == j.end() || !argv->is_array() || cwd == j.end() || !cwd->is_string())
        return std::nullopt;
    StartRequest r;
    for (const auto& a : *argv) {
        if (!a.is_string()) return std::nullopt;
        r.argv.push_back(a.get<std::string>());
    }
    r.cwd = cwd->get<std::string>();
    return r;
}

// Sends our start to the copy listening at the path `where` names; `where` is asked again on
// each attempt and may name none yet.
Status hand_over(const std::function<std::optional<fs::path>()>& where, const StartRequest& self) {
    std::string line = dump_json(Json{{"argv", self.argv}, {"cwd", self.cwd}}) + "\n";
    // The first copy may hold the lock but not have said where it listens, or not listen yet:
    // retry for a short while.
    for (int attempt = 0;; ++attempt) {
        auto socket_path = where();
        if (!socket_path) {
            if (attempt >= 40) return Error("the running copy did not say where it listens");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        TW_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(*socket_path));
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return sys_error("socket");
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const char* p = line.data();
            size_t left = line.size();
            while (left > 0) {
                ssize_t n = ::send(fd.get(), p, left, MSG_NOSIGNAL);
                if (n <= 0) return sys_error("failed to hand the start over");
                p += n;
                left -= size_t(n);
            }
            return {};
        }
        if (attempt >= 40) return sys_error("failed to reach the running copy");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Opens the lock file (created when missing) and tries to take its lock without waiting. The
// file comes back either way; `locked` says whether we hold the lock.
struct LockAttempt {
    Fd fd;
    bool locked;
};
Result<LockAttempt> try_lock_file(const fs::path& path, int open_flags) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | open_flags, 0600));
    if (fd.get() < 0) return sys_error("failed to open " + path.string());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockAttempt{std::move(fd), true};
    if (errno != EWOULDBLOCK) return sys_error("failed to lock " + path.string());
    return LockAttempt{std::move(fd), false};
}

// The socket path a folder's holder wrote into its lock file; none until the whole line is
// there (the holder writes it just after taking the lock).
std::optional<fs::path> written_socket_path(int fd) {
    char buf[4096];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    std::string_view content(buf, n > 0 ? size_t(n) : 0);
    auto nl = content.find('\n');
    if (nl == std::string_view::npos || nl == 0) return std::nullopt;
    return fs::path(std::string(content.substr(0, nl)));
}

// A start that another copy should take but that did not reach it still ends as a second start;
// it says so on standard error, since it may end before its logger exists.
void say_unreachable(const fs::path& held, const Error& why) {
    std::string text = fmt::format("another copy holds {} but could not be reached: {}",
                                   held.string(), why.message());
    standard_error::write(text + "\n");
    TW_LOG_WARN(kTarget, "{}", text);
}

// Makes `dir` a folder of this user's alone. In a shared temporary folder another user may have
// made it (or a link by that name) first: it is then refused, never used.
Status private_folder(const fs::path& dir) {
    if (int err = make_private_folder(dir))
        return Error(fmt::format("failed to create {}: {}", dir.string(), os_error_text(err)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return sys_error("failed to read " + dir.string());
    if (!S_ISDIR(st.st_mode)) return Error(dir.string() + " is not a folder");
    if (st.st_uid != geteuid())
        return Error(fmt::format("{} belongs to user id {}, not to this user ({})", dir.string(),
                                 st.st_uid, geteuid()));
    if (::chmod(dir.c_str(), 0700) != 0) return sys_error("failed to make private " + dir.string());
    return {};
}

}  // namespace

struct SingleInstance::Impl {
    Fd lock_fd;
    std::vector<Fd> folder_locks;
    Fd listen_fd;
    Fd stop_read, stop_write;
    fs::path socket_path;
    OnSecondStart on_second_start;
    std::thread thread;
    std::optional<std::string> fallback_reason;

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            Fd peer(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            if (!same_user(peer.get())) {
                TW_LOG_WARN(kTarget, "refused a start request of another user");
                continue;
            }
            auto line = read_request(peer.get());
            auto request = line ? parse_request(*line) : std::nullopt;
            if (!request) {
                TW_LOG_WARN(kTarget, "ignored a malformed start request");
                continue;
            }
            on_second_start(std::move(*request));
        }
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::optional<std::string>& SingleInstance::fallback_reason() const {
    return impl_->fallback_reason;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(
    const fs::path& requested, const StartRequest& self, OnSecondStart on_second_start,
    const std::optional<fs::path>& fallback) {
    fs::path dir = requested;
    auto impl = std::make_unique<Impl>();
    if (auto ready = private_folder(dir); !ready) {
        if (!fallback) return std::move(ready).error();
        impl->fallback_reason =
            fmt::format("the single-instance folder cannot be used ({}); using {} instead",
                        ready.error().message(), fallback->string());
        dir = *fallback;
        TW_TRY(private_folder(dir).context("failed to prepare the single-instance folder " +
                                           dir.string()));
    }
    impl->socket_path = dir / "instance.sock";
    TW_ASSIGN_OR_RETURN(LockAttempt lock, try_lock_file(dir / "instance.lock", 0));
    if (!lock.locked) {
        TW_TRY(hand_over([&] { return std::optional(impl->socket_path); }, self));
        return std::unique_ptr<SingleInstance>();
    }
    impl->lock_fd = std::move(lock.fd);

    TW_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(impl->socket_path));
    ::unlink(impl->socket_path.c_str());  // left by a copy that died; we hold the lock
    impl->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl->listen_fd.get() < 0) return sys_error("socket");
    if (::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(impl->socket_path.c_str(), 0600) != 0 || ::listen(impl->listen_fd.get(), 16) != 0)
        return sys_error("failed to listen on " + impl->socket_path.string());
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return sys_error("pipe");
    impl->stop_read = Fd(pipe_fds[0]);
    impl->stop_write = Fd(pipe_fds[1]);
    impl->on_second_start = std::move(on_second_start);
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->serve(); });
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

Result<bool> SingleInstance::hold_lock(const fs::path& lock_path, const StartRequest& self) {
    TW_ASSIGN_OR_RETURN(LockAttempt lock, try_lock_file(lock_path, O_NOFOLLOW));
    if (lock.locked) {
        // The content tells a later copy where to hand its start over.
        std::string content = impl_->socket_path.native() + "\n";
        if (::ftruncate(lock.fd.get(), 0) != 0 ||
            ::pwrite(lock.fd.get(), content.data(), content.size(), 0) != ssize_t(content.size()))
            return sys_error("failed to write " + lock_path.string());
        impl_->folder_locks.push_back(std::move(lock.fd));
        return true;
    }
    // Read again on each attempt: the holder may not have written it yet.
    auto where = [fd = lock.fd.get()] { return written_socket_path(fd); };
    if (auto handed = hand_over(where, self); !handed.ok())
        say_unreachable(lock_path, handed.error());
    return false;
}

void SingleInstance::hand_over_to_holder(const fs::path& held, const fs::path& lock_file,
                                         const StartRequest& self) {
    // Read again on each attempt: the holder may not have written it yet. Only read: taking even
    // a shared lock on it could make the holder, locking it that moment, think itself second.
    auto where = [&]() -> std::optional<fs::path> {
        Fd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return std::nullopt;
        auto socket = written_socket_path(fd.get());
        // Left by an earlier copy of this runtime folder: this copy listens there now.
        if (socket == impl_->socket_path) return std::nullopt;
        return socket;
    };
    if (auto handed = hand_over(where, self); !handed.ok()) say_unreachable(held, handed.error());
}

SingleInstance::~SingleInstance() {
    char byte = 0;
    (void)!::write(impl_->stop_write.get(), &byte, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::unlink(impl_->socket_path.c_str());
}

std::optional<fs::path> fallback_instance_dir() {
    if (auto cache = app_dirs().cache_dir) return *cache / "instance";
    return std::nullopt;
}

fs::path default_instance_dir() {
    if (auto runtime = env::get("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
        return fs::path(*runtime) / kAppIdentifier;
    return fs::temp_directory_path() / fmt::format("{}-{}", kAppIdentifier, geteuid());
}

int second_copy_exit_code(bool cli_mode) {
    if (!cli_mode) return 0;
    standard_error::write(std::string(kAnotherCopyRunning) + "\n");
    return 1;
}

}  // namespace tw::shell
