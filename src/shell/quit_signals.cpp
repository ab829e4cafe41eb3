#include "shell/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "util/os_error.h"

namespace tw::shell {
namespace {

// The write end of the pipe the signal handler writes to; -1 until installed.
std::atomic<int> signal_pipe{-1};

// Only async-signal-safe calls: one byte into a non-blocking pipe.
void on_quit_signal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (int fd = signal_pipe.load(); fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

// Started under `nohup` (or by anything else that ignores hang-ups on purpose): the program is
// meant to outlive its terminal.
bool hangup_ignored_at_start() {
    struct sigaction current {};
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

Status watch_quit_signals(std::function<void(int)> on_signal) {
    int fds[2];
    // Close-on-exec: a child never holds the pipe, and so never wakes the watcher.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(os_error_text(errno));
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    int unset = -1;
    if (!signal_pipe.compare_exchange_strong(unset, fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return Error("the quit signals are watched already");
    }
    // The reading thread lives as long as the process; it is never joined.
    std::thread([read_fd = fds[0], on_signal = std::move(on_signal)] {
        unsigned char byte = 0;
        for (;;) {
            ssize_t n = ::read(read_fd, &byte, 1);
            if (n == 1) on_signal(byte);
            if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        if (signo == SIGHUP && hangup_ignored_at_start()) continue;
        if (::sigaction(signo, &action, nullptr) != 0) return Error(os_error_text(errno));
    }
    return {};
}

const char* quit_signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGTERM";
    }
}

}  // namespace tw::shell
