#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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

// The user of the process at the other end of a connected Unix socket: for a connecting copy
// the one that listens, which the kernel recorded when it began to listen.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

bool same_user(int fd) {
    auto uid = peer_uid(fd);
    return uid && peer_allowed(*uid, geteuid());
}

// A start's arguments and working folder go to no other user, whoever made the socket file or
// named it in a note.
Status listened_on_by_this_user(int fd, const fs::path& socket_path) {
    auto uid = peer_uid(fd);
    if (!uid) return sys_error("failed to learn who listens on " + socket_path.string());
    if (peer_allowed(*uid, geteuid())) return {};
    return Error(
        fmt::format("{} is listened on by user id {}, not by this user ({}); nothing was "
                    "handed to it",
                    socket_path.string(), *uid, geteuid()));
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

// Where a running copy listens, as a note says it; none while the note says nothing yet. An
// error ends the hand-over at once.
using SocketWhere = std::function<Result<std::optional<fs::path>>()>;

// Sends our start to the copy listening at the path `where` names; `where` is asked again on
// each attempt and may name none yet.
Status hand_over(const SocketWhere& where, const StartRequest& self) {
    std::string line = dump_json(Json{{"argv", self.argv}, {"cwd", self.cwd}}) + "\n";
    // The first copy may hold the lock but not have said where it listens, or not listen yet:
    // retry for a short while.
    for (int attempt = 0;; ++attempt) {
        TW_ASSIGN_OR_RETURN(std::optional<fs::path> socket_path, where());
        if (!socket_path) {
            if (attempt >= 40) return Error("the running copy did not say where it listens");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        TW_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(*socket_path));
        // Without waiting: a copy whose backlog is full answers EAGAIN at once instead of
        // holding this start until it accepts; that counts as a failed attempt.
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return sys_error("socket");
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // Connected: the line is then sent as before, waiting where it must.
            if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
                return sys_error("failed to hand the start over");
            TW_TRY(listened_on_by_this_user(fd.get(), *socket_path));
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

// Opens the lock file, created when missing.
Result<Fd> open_lock_file(const fs::path& path, int open_flags, const PathText& text) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | open_flags, 0600));
    if (fd.get() < 0) return sys_error("failed to open " + text(path));
    return fd;
}

// Takes the lock of an open lock file without waiting: false when another holds it.
Result<bool> try_lock(int fd, const fs::path& path, const PathText& text) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return sys_error("failed to lock " + text(path));
    return false;
}

Error untrusted(std::string text) {
    return std::move(Error(std::move(text)).set_code(kUntrustedLockNote));
}

Error another_users_note(const fs::path& path, uid_t owner, const PathText& text) {
    return untrusted(fmt::format(
        "the lock note {} belongs to user id {}, not to this user ({}); it is not trusted",
        text(path), owner, geteuid()));
}

// A note that cannot be opened may still be another user's (or his link): it is named as what it
// is rather than by the open's failure.
Status not_anothers_note(const fs::path& path, const PathText& text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid() && st.st_uid != 0)
        return another_users_note(path, st.st_uid, text);
    return {};
}

// A note names the socket that a start is handed to. In a folder others can write (a shared
// database folder), another user may have made it first and hold its lock: only a note of this
// user's own (or root's) is believed. Its mode says nothing: a restore, a umask of 002 or a disk
// without Unix modes (every file 0777) gives the user's own notes modes they never asked for, and
// whoever wrote the socket path, a start is handed only to a listener of this user.
Status trusted_note(int fd, const fs::path& path, const PathText& text) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error("failed to read " + text(path));
    if (st.st_uid != geteuid() && st.st_uid != 0) return another_users_note(path, st.st_uid, text);
    return {};
}

bool same_file(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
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

// A note holds one line, the socket's path, or nothing yet. A file with anything else,
// or one with other names (a hard link), is some file of the user's at the note's name (a
// `yarn.lock` beside a database `yarn`): it is never written over.
Status refuse_other_file(int fd, const fs::path& lock_path, const PathText& text) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error("failed to read " + text(lock_path));
    if (!S_ISREG(st.st_mode)) return {};
    bool note = st.st_nlink == 1 && st.st_size < 4096;
    if (note && st.st_size > 0) {
        char buf[4096];
        ssize_t n = ::pread(fd, buf, sizeof buf, 0);
        std::string_view content(buf, n > 0 ? size_t(n) : 0);
        note = n == st.st_size && content.find('\n') == content.size() - 1 &&
               content.find('\0') == std::string_view::npos;
    }
    if (note) return {};
    return Error(fmt::format("{} is not a lock note of this program; it was left as it is",
                             text(lock_path)));
}

// A start that another copy should take but that did not reach it still ends as a second start;
// it says so on standard error, since it may end before its logger exists.
// Whether this process's start was to be handed over but reached no copy: it did nothing.
std::atomic<bool> start_unreached{false};

void say_unreachable(const std::string& held, const Error& why) {
    start_unreached = true;
    std::string text =
        fmt::format("another copy holds {} but could not be reached: {}", held, why.message());
    standard_error::write(text + "\n");
    TW_LOG_WARN(kTarget, "{}", text);
}

// Makes `dir` a folder of this user's alone. In a shared temporary folder another user may have
// made it (or a link by that name) first: it is then refused, never used. So is one that lies in
// a folder of another user's, who could put his own in its place once it was judged; judged
// again once made, as another may have made a missing folder on the way meanwhile.
Status private_folder(const fs::path& dir) {
    constexpr std::string_view kWhat = "single-instance folder";
    TW_TRY(refuse_another_users_way(dir, kWhat));
    if (int err = make_private_folder(dir))
        return Error(fmt::format("failed to create {}: {}", dir.string(), os_error_text(err)));
    TW_TRY(refuse_another_users_way(dir, kWhat));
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

    // The lock this copy already holds on the file `fd` is open on, whatever name led to it: a
    // second open of the file would fail its flock, as if another copy held it.
    const Fd* held_lock_on(int fd) const {
        if (lock_fd.valid() && same_file(lock_fd.get(), fd)) return &lock_fd;
        for (const Fd& held : folder_locks)
            if (same_file(held.get(), fd)) return &held;
        return nullptr;
    }

    // The content of a held lock file: where a later copy hands its start over.
    Status name_socket_in(int fd, const fs::path& path, const PathText& text) const {
        std::string content = socket_path.native() + "\n";
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, content.data(), content.size(), 0) != ssize_t(content.size()))
            return sys_error("failed to write " + text(path));
        return {};
    }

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
        // In the user's cache folder: one that another user made (before this start, or while it
        // made the folder) is not the user's either.
        const std::string failed = "failed to prepare the single-instance folder " + dir.string();
        TW_TRY(refuse_another_users_folder(dir.parent_path(), "cache folder").context(failed));
        TW_TRY(private_folder(dir).context(failed));
        TW_TRY(refuse_another_users_folder(dir.parent_path(), "cache folder").context(failed));
    }
    impl->socket_path = dir / "instance.sock";
    const fs::path lock_path = dir / "instance.lock";
    TW_ASSIGN_OR_RETURN(Fd lock, open_lock_file(lock_path, 0, plain_path_text));
    TW_ASSIGN_OR_RETURN(bool locked, try_lock(lock.get(), lock_path, plain_path_text));
    if (!locked) {
        auto where = [&]() -> Result<std::optional<fs::path>> {
            return std::optional(impl->socket_path);
        };
        if (auto handed = hand_over(where, self); !handed.ok())
            say_unreachable(lock_path.string(), handed.error());
        return std::unique_ptr<SingleInstance>();
    }
    impl->lock_fd = std::move(lock);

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

Result<bool> SingleInstance::hold_lock(const fs::path& lock_path, const StartRequest& self,
                                       const PathText& text) {
    auto opened = open_lock_file(lock_path, O_NOFOLLOW, text);
    if (!opened) {
        TW_TRY(not_anothers_note(lock_path, text));
        return std::move(opened).error();
    }
    Fd lock = std::move(opened).value();
    if (const Fd* held = impl_->held_lock_on(lock.get())) {
        TW_TRY(impl_->name_socket_in(held->get(), lock_path, text));
        return true;
    }
    TW_ASSIGN_OR_RETURN(bool locked, try_lock(lock.get(), lock_path, text));
    if (locked) {
        TW_TRY(refuse_other_file(lock.get(), lock_path, text));
        TW_TRY(impl_->name_socket_in(lock.get(), lock_path, text));
        impl_->folder_locks.push_back(std::move(lock));
        return true;
    }
    // Read again on each attempt: the holder may not have written it yet. Judged only now that
    // it is read to hand this start over: a note this copy holds is its own, whatever its mode.
    auto where = [&, fd = lock.get()]() -> Result<std::optional<fs::path>> {
        TW_TRY(trusted_note(fd, lock_path, text));
        return written_socket_path(fd);
    };
    if (auto handed = hand_over(where, self); !handed.ok()) {
        if (handed.error().code() == kUntrustedLockNote) return std::move(handed).error();
        say_unreachable(text(lock_path), handed.error());
    }
    return false;
}

bool SingleInstance::holds_lock_on(int fd) const {
    return impl_->held_lock_on(fd) != nullptr;
}

Status SingleInstance::hand_over_to_holder(const fs::path& held, const fs::path& lock_file,
                                           const StartRequest& self, const PathText& text) {
    // Read again on each attempt: the holder may not have written it yet. Only read: taking even
    // a shared lock on it could make the holder, locking it that moment, think itself second.
    auto where = [&]() -> Result<std::optional<fs::path>> {
        Fd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            TW_TRY(not_anothers_note(lock_file, text));
            return std::optional<fs::path>();
        }
        TW_TRY(trusted_note(fd.get(), lock_file, text));
        auto socket = written_socket_path(fd.get());
        // Left by an earlier copy of this runtime folder: this copy listens there now.
        if (socket == impl_->socket_path) return std::optional<fs::path>();
        return socket;
    };
    auto handed = hand_over(where, self);
    if (handed.ok()) return {};
    if (handed.error().code() == kUntrustedLockNote) return handed;
    say_unreachable(text(held), handed.error());
    return {};
}

SingleInstance::~SingleInstance() {
    char byte = 0;
    (void)!::write(impl_->stop_write.get(), &byte, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::unlink(impl_->socket_path.c_str());
}

std::string plain_path_text(const fs::path& path) {
    return path.string();
}

std::optional<fs::path> fallback_instance_dir() {
    if (auto cache = app_dirs().cache_dir) return *cache / "instance";
    return std::nullopt;
}

fs::path default_instance_dir() {
    if (auto runtime = env::get("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
        return fs::path(*runtime) / kAppIdentifier;
    // TMPDIR as it is named: a folder it names that is missing fails the claim there (and the
    // instance folder falls back), where the library's lookup would throw.
    auto tmp = env::get("TMPDIR");
    const fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
    return base / fmt::format("{}-{}", kAppIdentifier, geteuid());
}

int second_copy_exit_code(bool cli_mode) {
    if (!cli_mode) return start_unreached ? 1 : 0;
    standard_error::write(std::string(kAnotherCopyRunning) + "\n");
    return 1;
}

}  // namespace tw::shell
