#include "shell/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/app_dirs.h"
#include "util/env.h"
#include "util/os_error.h"

namespace tw::shell::process {
namespace {

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

Result<int> wait_pid(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return Error(fmt::format("waitpid failed: {}", os_error_text(errno)));
    return exit_code_of(status);
}

// Where a child's standard streams go; -1 keeps the program's.
struct Streams {
    int out = -1;
    int err = -1;
    bool null_input = false;  // standard input from /dev/null
};

// In the child: marks every descriptor above the standard streams close-on-exec, so that what
// the program holds (the bridge's sockets, its files, whatever a library opened without the
// flag) never reaches the child, nor what the child leaves running. Marked rather than closed:
// the report pipe must stay open up to the exec. The loop serves kernels without the call.
void close_on_exec_above_standard_streams() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit limit {};
    rlim_t top = 1 << 16;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    for (int fd = 3; rlim_t(fd) < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// In the child between fork and exec: async-signal-safe calls only. Reports a failure's errno
// through `report` and ends.
[[noreturn]] void become(char* const* args, char* const* envp, const char* cwd,
                         const Streams& streams, int report) {
    // The program's handlers and its ignored SIGPIPE are its own: children get the defaults.
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction action {};
        if (::sigaction(signo, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
        if (action.sa_handler == SIG_IGN && signo != SIGPIPE) continue;
        action.sa_handler = SIG_DFL;
        ::sigaction(signo, &action, nullptr);
    }
    bool ok = true;
    if (streams.null_input) {
        int in = ::open("/dev/null", O_RDONLY);
        ok = in >= 0 && ::dup2(in, STDIN_FILENO) >= 0;
        if (in > STDIN_FILENO) ::close(in);
    }
    if (ok && streams.out >= 0) ok = ::dup2(streams.out, STDOUT_FILENO) >= 0;
    if (ok && streams.err >= 0) ok = ::dup2(streams.err, STDERR_FILENO) >= 0;
    close_on_exec_above_standard_streams();
    if (ok && cwd) ok = ::chdir(cwd) == 0;
    if (ok) ::execvpe(args[0], args, envp);
    const int failure = errno;
    (void)!::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// Starts the child with the given streams; the cwd is changed in the child only.
Result<pid_t> start(const std::vector<std::string>& argv, const Options& options,
                    const Streams& streams) {
    if (argv.empty()) return Error("no program to start");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return Error(os_error_text(errno)).context("failed to start " + argv[0]);
    // Made before the fork: the child may take no lock.
    env::ChildEnvironment child_env;
    pid_t pid = ::fork();
    if (pid == 0) become(args.data(), child_env.envp(), cwd, streams, report[1]);
    const int fork_failure = errno;
    ::close(report[1]);
    int failure = 0;
    ssize_t n = 0;
    if (pid > 0)
        while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
        }
    ::close(report[0]);
    if (pid < 0) return Error(os_error_text(fork_failure)).context("failed to start " + argv[0]);
    if (n == sizeof failure) {  // the exec failed; the child has ended
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error(os_error_text(failure)).context("failed to start " + argv[0]);
    }
    return pid;
}

using Clock = std::chrono::steady_clock;

// The child's exit code once it has ended, without waiting.
std::optional<int> try_reap(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid) return exit_code_of(status);
    return std::nullopt;
}

// The last `max` bytes of a stream. Trimmed only once twice that has gathered, so that each
// byte is moved a bounded number of times.
class Tail {
  public:
    Tail(std::string& text, size_t max) : text_(text), max_(max) {}
    void add(const char* data, size_t n) {
        text_.append(data, n);
        if (text_.size() > 2 * max_) trim();
    }
    // Keeps the last max bytes, without the rest of a character cut at their start.
    void finish() {
        trim();
        if (!cut_) return;
        size_t skip = 0;
        while (skip < 3 && skip < text_.size() &&
               (static_cast<unsigned char>(text_[skip]) & 0xC0) == 0x80)
            ++skip;
        text_.erase(0, skip);
    }

  private:
    void trim() {
        if (text_.size() <= max_) return;
        text_.erase(0, text_.size() - max_);
        cut_ = true;
    }
    std::string& text_;
    size_t max_;
    bool cut_ = false;
};

// Reads both pipes to their ends without letting either fill up. With a deadline it stops at
// the deadline, or soon after the child has ended even if a grandchild still holds the pipes;
// `exited` then receives the child's exit code.
void drain(int out_fd, int err_fd, Output& output, size_t max_bytes, pid_t pid = -1,
           std::optional<Clock::time_point> deadline = std::nullopt,
           std::optional<int>* exited = nullptr) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    Tail sinks[2] = {{output.out, max_bytes}, {output.err, max_bytes}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        int wait_ms = -1;
        if (deadline) {
            if (!*exited) *exited = try_reap(pid);
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // After the child ended, only what is already in the pipes is read.
            wait_ms = (left.count() <= 0 || *exited) ? 0 : int(std::min<int64_t>(left.count(), 50));
        }
        int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (deadline && (*exited || Clock::now() >= *deadline)) break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i].add(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
        // A child that never stops writing keeps the pipes ready: the deadline still holds.
        if (deadline && Clock::now() >= *deadline) break;
    }
    for (Tail& sink : sinks) sink.finish();
}

}  // namespace

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error("pipe failed");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return Error("pipe failed");
    }
    auto pid = start(argv, options, Streams{out_pipe[1], err_pipe[1], true});
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Output output{-1, {}, {}};
    std::optional<int> exited;
    std::optional<Clock::time_point> deadline;
    if (options.time_limit) deadline = Clock::now() + *options.time_limit;
    if (pid)
        drain(out_pipe[0], err_pipe[0], output, options.max_output_bytes, *pid, deadline, &exited);
    // The pipes close a moment before the child can be reaped: wait for it up to the deadline.
    // Our ends stay open meanwhile, so that a child still writing is not ended by SIGPIPE and
    // reported as exited rather than timed out.
    while (pid && deadline && !exited && !(exited = try_reap(*pid)) && Clock::now() < *deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (!pid) return std::move(pid).error();
    if (exited) {
        output.exit_code = *exited;
    } else if (deadline) {
        output.timed_out = true;
        std::thread([child = *pid] { (void)wait_pid(child); }).detach();
    } else {
        TW_ASSIGN_OR_RETURN(output.exit_code, wait_pid(*pid));
    }
    return output;
}

Result<Child> spawn(const std::vector<std::string>& argv, const Options& options) {
    auto pid = start(argv, options, Streams{});
    if (!pid) return std::move(pid).error();
    return Child(*pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child::~Child() = default;

Result<int> Child::wait() {
    if (pid_ < 0) return Error("the child was already waited for");
    auto code = wait_pid(pid_);
    pid_ = -1;
    return code;
}

Status Child::kill(int signal_number) {
    if (pid_ < 0 || ::kill(pid_, signal_number) != 0)
        return Error(fmt::format("failed to signal the child: {}", os_error_text(errno)));
    return {};
}

Result<std::filesystem::path> sidecar_path(const std::string& name) {
    auto dir = app_dirs().resource_dir;
    if (!dir) return Error("the folder of the program is unknown");
    return *dir / name;
}

}  // namespace tw::shell::process
