#include "util/standard_output.h"

#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/os_error.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

// What waits for a stuck reader: a burst of records, not an unbounded backlog.
constexpr size_t kMaxQueuedBytes = 1u << 20;
// Written in pieces, so that a long text to a slow reader shows its progress. To a pipe a piece
// of PIPE_BUF bytes goes in whole or not at all: between two pieces, what the pipe holds only
// shrinks as the reader takes it.
constexpr size_t kPieceBytes = 16u << 10;
constexpr size_t kStallingPieceBytes = PIPE_BUF;
// A write that has moved nothing for this long waits for a reader who does not read.
constexpr auto kStuckAfter = std::chrono::milliseconds(250);
constexpr auto kFlushPatience = std::chrono::seconds(1);

struct Writer {
    Writer(int fd, const char* name, const char* texts, bool written_on_return)
        : fd(fd), name(name), texts(texts), written_on_return(written_on_return) {}

    const int fd;
    const char* const name;   // "standard output", for the note of texts left out
    const char* const texts;  // what the note counts: "records", "lines"
    // Whether a caller waits for its text while the reader takes something, else only past the
    // bound.
    const bool written_on_return;
    std::mutex mu;
    std::condition_variable work;      // to the writing thread: a text is queued
    std::condition_variable progress;  // to the callers: something was written
    std::deque<std::string> queue;
    size_t queued_bytes = 0;  // queued, not yet being written
    uint64_t taken = 0;       // texts queued so far
    uint64_t done = 0;        // texts written (or failed) so far
    bool writing = false;
    Clock::time_point moved;  // when the reader last took something of the text being written
    long untaken = -1;        // bytes the output held then, when it can tell
    uint64_t left_out = 0;
    // What the output is, seen once: a reader can stop taking what is written to a pipe, a
    // socket or a terminal. A regular file (or a disk) takes what it is given, so nothing to it
    // is ever left out.
    enum class Kind { Pipe, SocketOrTerminal, Other } kind = Kind::Other;
    enum class Thread { None, Running, Failed } thread = Thread::None;
    // The process whose thread writes, 0 before it runs. A child forked without an exec has no
    // such thread, and the lock may have been held at the fork: it writes in place.
    std::atomic<pid_t> owner{0};

    bool can_stall() const { return kind != Kind::Other; }
    size_t piece_bytes() const { return can_stall() ? kStallingPieceBytes : kPieceBytes; }
    bool in_forked_child() const {
        const pid_t pid = owner.load();
        return pid != 0 && pid != ::getpid();
    }
};

// Never destroyed: the writing threads may outlive the process's static destructors.
Writer& out_writer() {
    static Writer* w = new Writer(STDOUT_FILENO, "standard output", "records", false);
    return *w;
}
Writer& err_writer() {
    static Writer* w = new Writer(STDERR_FILENO, "standard error", "lines", true);
    return *w;
}

constexpr std::string_view kStdoutFailed = "failed to write log to standard output.";

// The failures reported so far: for each kind, how often it happened after its report.
struct Failures {
    std::mutex mu;
    std::map<std::string, uint64_t, std::less<>> again;
};
Failures& failures() {
    static Failures* f = new Failures;
    return *f;
}

Writer::Kind kind_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Writer::Kind::Other;
    if (S_ISFIFO(st.st_mode)) return Writer::Kind::Pipe;
    if (S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) return Writer::Kind::SocketOrTerminal;
    return Writer::Kind::Other;
}

// The bytes written to the output that its reader has not taken yet, -1 when it cannot tell. A
// write blocks until its whole piece is in: this shows a slow reader's progress within a piece.
long untaken_bytes(const Writer& w) {
    int n = 0;
    switch (w.kind) {
        case Writer::Kind::Pipe:
            return ::ioctl(w.fd, FIONREAD, &n) == 0 ? n : -1;
        case Writer::Kind::SocketOrTerminal:
            return ::ioctl(w.fd, TIOCOUTQ, &n) == 0 ? n : -1;
        case Writer::Kind::Other:
            break;
    }
    return -1;
}

// Notes that the reader took something now.
void note_moved(Writer& w, Clock::time_point now) {
    w.moved = now;
    w.untaken = untaken_bytes(w);
}

// Whether the reader has taken something within `patience`: nothing is being written, or a piece
// went in, or the output holds another amount than when last looked. Called with `w.mu` held.
bool moving(Writer& w, Clock::time_point now, Clock::duration patience) {
    if (!w.writing || now - w.moved < patience) return true;
    const long untaken = untaken_bytes(w);
    if (untaken < 0 || untaken == w.untaken) return false;
    w.moved = now;
    w.untaken = untaken;
    return true;
}

// Writes the whole text, telling `moved` after each piece. The error number when the output
// fails (a closed pipe, a terminal gone, a full disk), else 0.
int write_all(int fd, const std::string& text, size_t piece, const std::function<void()>& moved) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(fd, text.data() + at, std::min(piece, text.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        at += size_t(n);
        if (moved) moved();
    }
    return 0;
}

// A failure of standard error itself has nowhere to be told.
void report_write_failure(const Writer& w, int err) {
    if (err != 0 && &w == &out_writer())
        standard_error::report_failure(kStdoutFailed, os_error_text(err));
}

void run(Writer& w) {
    std::unique_lock lock(w.mu);
    for (;;) {
        w.work.wait(lock, [&] { return !w.queue.empty(); });
        std::string text = std::move(w.queue.front());
        w.queue.pop_front();
        w.queued_bytes -= text.size();
        w.writing = true;
        note_moved(w, Clock::now());
        w.progress.notify_all();  // there is room in the queue
        lock.unlock();
        const int err = write_all(w.fd, text, w.piece_bytes(), [&] {
            std::lock_guard hold(w.mu);
            note_moved(w, Clock::now());
            w.progress.notify_all();
        });
        report_write_failure(w, err);
        lock.lock();
        w.writing = false;
        ++w.done;
        w.progress.notify_all();
    }
}

void flush_all();

// Starts the writing thread once; false when it cannot run, and texts are written in place.
bool thread_running(Writer& w) {
    if (w.thread == Writer::Thread::None) {
        w.kind = kind_of(w.fd);
        try {
            std::thread([&w] { run(w); }).detach();
            w.thread = Writer::Thread::Running;
            w.owner = ::getpid();
            static std::once_flag at_exit;
            std::call_once(at_exit, [] { std::atexit(flush_all); });
        } catch (const std::system_error&) {
            w.thread = Writer::Thread::Failed;
        }
    }
    return w.thread == Writer::Thread::Running;
}

void enqueue(Writer& w, std::string text) {
    w.queued_bytes += text.size();
    w.queue.push_back(std::move(text));
    ++w.taken;
    w.work.notify_one();
}

std::string left_out_note(const Writer& w) {
    if (w.left_out == 0) return {};
    return fmt::format("[{} was full: {} {} left out]\n", w.name, w.left_out, w.texts);
}

void enqueue_left_out_note(Writer& w) {
    if (w.left_out == 0) return;
    enqueue(w, left_out_note(w));
    w.left_out = 0;
}

// Waits until the text numbered `last` is written, or until the reader has taken nothing for
// `patience`.
void wait_written(Writer& w, std::unique_lock<std::mutex>& lock, uint64_t last,
                  Clock::duration patience) {
    while (w.done < last) {
        const auto now = Clock::now();
        if (!moving(w, now, patience)) return;
        w.progress.wait_until(lock, (w.writing ? w.moved : now) + patience);
    }
}

void write_to(Writer& w, std::string text) {
    if (w.in_forked_child()) {
        write_all(w.fd, text, kPieceBytes, nullptr);
        return;
    }
    std::unique_lock lock(w.mu);
    if (!thread_running(w)) {
        // One writer at a time still: texts never interleave.
        const int err = write_all(w.fd, text, kPieceBytes, nullptr);
        lock.unlock();
        report_write_failure(w, err);
        return;
    }
    // A file takes what it is given, and the few lines of standard error must be out when the
    // call returns (the process may end at once): such a text is written before the call
    // returns, unless the reader takes nothing, when it is queued within the bound.
    if (w.written_on_return || !w.can_stall()) {
        if (w.can_stall() && !moving(w, Clock::now(), kStuckAfter)) {
            if (w.queued_bytes + left_out_note(w).size() + text.size() > kMaxQueuedBytes) {
                ++w.left_out;
                return;
            }
            enqueue_left_out_note(w);
            enqueue(w, std::move(text));
            return;
        }
        enqueue_left_out_note(w);
        enqueue(w, std::move(text));
        wait_written(w, lock, w.taken, kStuckAfter);
        return;
    }
    // To a reader that may stall, a text is queued at once while the queue (the text being
    // written aside) has room. Past that, the caller waits while the reader takes something, and
    // a reader that reads gets every text, even one larger than the bound alone. Only a reader
    // that takes nothing has the texts past the bound left out.
    for (;;) {
        const auto now = Clock::now();
        if (w.queued_bytes + left_out_note(w).size() + text.size() <= kMaxQueuedBytes) break;
        if (!moving(w, now, kStuckAfter)) {
            ++w.left_out;
            return;
        }
        if (w.queue.empty()) break;
        w.progress.wait_until(lock, (w.writing ? w.moved : now) + kStuckAfter);
    }
    enqueue_left_out_note(w);
    enqueue(w, std::move(text));
}

void flush_writer(Writer& w) {
    if (w.in_forked_child()) return;
    std::unique_lock lock(w.mu);
    if (w.thread != Writer::Thread::Running) return;
    enqueue_left_out_note(w);
    wait_written(w, lock, w.taken, kFlushPatience);
}

// "<kind> <n> more times after the first" for each failure that happened again since its report
// (or since the last count told).
void tell_repeated_failures() {
    std::vector<std::string> lines;
    {
        auto& f = failures();
        std::lock_guard lock(f.mu);
        for (auto& [kind, again] : f.again) {
            if (again == 0) continue;
            lines.push_back(fmt::format("{} {} more times after the first\n", kind, again));
            again = 0;
        }
    }
    for (auto& line : lines) standard_error::write(std::move(line));
}

void flush_all() {
    flush_writer(out_writer());
    tell_repeated_failures();
    flush_writer(err_writer());
}

}  // namespace

namespace standard_output {

void write(std::string text) {
    write_to(out_writer(), std::move(text));
}

void flush() {
    flush_all();
}

}  // namespace standard_output

namespace standard_error {

void write(std::string text) {
    write_to(err_writer(), std::move(text));
}

void report_failure(std::string_view kind, const std::string& reason) {
    {
        auto& f = failures();
        std::lock_guard lock(f.mu);
        auto it = f.again.find(kind);
        if (it != f.again.end()) {
            ++it->second;
            return;
        }
        f.again.emplace(std::string(kind), 0);
    }
    write(fmt::format("{} {}\n", kind, reason));
}

}  // namespace standard_error
}  // namespace tw
