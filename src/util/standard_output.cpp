#include "util/standard_output.h"

#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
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

// A reader that has taken something within this long is reading, however slowly; one that has
// taken nothing for this long is stuck (a pipe nobody reads, a terminal on hold).
constexpr auto kStuckAfter = std::chrono::seconds(2);
// What waits for a stuck reader: a burst of records, not an unbounded backlog.
constexpr size_t kStuckQueueBytes = 1u << 20;
// What waits for a reader that reads: far more than a burst, yet memory stays bounded.
constexpr size_t kMovingQueueBytes = 16u << 20;
// The end of the process waits this long at most for each stream, whatever its reader does.
constexpr auto kFlushPatience = std::chrono::seconds(2);
// Written in small pieces, each a sign that the reader took something once the output is full.
// To a pipe a piece of PIPE_BUF bytes goes in whole or not at all, and what the pipe holds (its
// FIONREAD) shows the reader's progress within a piece. A socket's queue (SIOCOUTQ) shrinks by
// whole pieces as its reader takes them; a terminal shows its room before each piece.
constexpr size_t kFilePieceBytes = 16u << 10;
constexpr size_t kPipePieceBytes = PIPE_BUF;
constexpr size_t kSocketOrTerminalPieceBytes = 512;

struct Writer {
    Writer(int fd, const char* name, const char* texts) : fd(fd), name(name), texts(texts) {}

    const int fd;
    const char* const name;   // "standard output", for the note of texts left out
    const char* const texts;  // what the note counts: "records", "lines"
    std::mutex mu;
    std::condition_variable work;      // to the writing thread: a text is queued
    std::condition_variable progress;  // to the end of the process: something was written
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
    enum class Kind { Pipe, Socket, Terminal, Other } kind = Kind::Other;
    enum class Thread { None, Running, Failed } thread = Thread::None;
    // The process whose thread writes, 0 before it runs. A child forked without an exec has no
    // such thread, and the lock may have been held at the fork: it writes in place.
    std::atomic<pid_t> owner{0};

    bool can_stall() const { return kind != Kind::Other; }
    size_t piece_bytes() const {
        switch (kind) {
            case Kind::Pipe:
                return kPipePieceBytes;
            case Kind::Socket:
            case Kind::Terminal:
                return kSocketOrTerminalPieceBytes;
            case Kind::Other:
                break;
        }
        return kFilePieceBytes;
    }
    bool in_forked_child() const {
        const pid_t pid = owner.load();
        return pid != 0 && pid != ::getpid();
    }
};

// Never destroyed: the writing threads may outlive the process's static destructors.
Writer& out_writer() {
    static Writer* w = new Writer(STDOUT_FILENO, "standard output", "records");
    return *w;
}
Writer& err_writer() {
    static Writer* w = new Writer(STDERR_FILENO, "standard error", "lines");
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
    if (S_ISSOCK(st.st_mode)) return Writer::Kind::Socket;
    if (S_ISCHR(st.st_mode)) return Writer::Kind::Terminal;
    return Writer::Kind::Other;
}

// The bytes written to the output that its reader has not taken yet, -1 when it cannot tell (a
// terminal's end we write to always tells 0).
long untaken_bytes(const Writer& w) {
    int n = 0;
    switch (w.kind) {
        case Writer::Kind::Pipe:
            return ::ioctl(w.fd, FIONREAD, &n) == 0 ? n : -1;
        case Writer::Kind::Socket:
            return ::ioctl(w.fd, SIOCOUTQ, &n) == 0 ? n : -1;
        case Writer::Kind::Terminal:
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

// Whether the reader has taken something within `kStuckAfter`: nothing is being written, or a
// piece went in, or the output holds another amount than when last looked. Called with `w.mu`
// held.
bool moving(Writer& w, Clock::time_point now) {
    if (!w.writing || now - w.moved < kStuckAfter) return true;
    const long untaken = untaken_bytes(w);
    if (untaken < 0 || untaken == w.untaken) return false;
    w.moved = now;
    w.untaken = untaken;
    return true;
}

// Waits until the output has room for more. A writer blocked on a terminal is woken only once
// its reader has taken nearly all that was written (tens of KiB), and holds the terminal meanwhile,
// so that nothing shows a slow reader's progress; asked now and then, the room grows as the
// reader takes. An output whose open file is non-blocking (a parent may hand one down) waits here
// as a blocking one waits in its write.
void wait_for_room(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    for (;;) {
        const int n = ::poll(&ready, 1, 100);
        if (n > 0 || (n < 0 && errno != EINTR)) return;  // a failing terminal fails the write
    }
}

// Writes the whole text in pieces, telling `moved` after each, waiting for room as long as the
// output has none. The error number when the output fails (a closed pipe, a terminal gone, a
// full disk), else 0.
int write_all(int fd, const std::string& text, size_t piece, bool terminal,
              const std::function<void()>& moved) {
    size_t at = 0;
    bool no_room = false;
    while (at < text.size()) {
        if (terminal) wait_for_room(fd);
        ssize_t n = ::write(fd, text.data() + at, std::min(piece, text.size() - at));
        if (n < 0 && errno == EINTR) continue;
        // "No room yet" from a non-blocking open file is no failure: the rest of the text waits
        // for room, never cut short or run into the next one.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Room was shown, yet none taken: not a busy loop on an output that says so.
            if (no_room) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            wait_for_room(fd);
            no_room = true;
            continue;
        }
        no_room = false;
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
        lock.unlock();
        const int err =
            write_all(w.fd, text, w.piece_bytes(), w.kind == Writer::Kind::Terminal, [&] {
                std::lock_guard hold(w.mu);
                note_moved(w, Clock::now());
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

// Waits until the text numbered `last` is written, for `kFlushPatience` at most, and not at all
// once the reader is stuck.
void wait_written(Writer& w, std::unique_lock<std::mutex>& lock, uint64_t last) {
    const auto deadline = Clock::now() + kFlushPatience;
    while (w.done < last) {
        const auto now = Clock::now();
        if (now >= deadline || !moving(w, now)) return;
        w.progress.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

// Whether `text` finds room in the queue: any text does when the queue is empty (the text being
// written aside), else up to the bound for a reader that reads or the lower one for a stuck one.
bool has_room(Writer& w, const std::string& text) {
    if (w.queued_bytes == 0) return true;
    const size_t bound = moving(w, Clock::now()) ? kMovingQueueBytes : kStuckQueueBytes;
    return w.queued_bytes + left_out_note(w).size() + text.size() <= bound;
}

void write_to(Writer& w, std::string text) {
    if (w.in_forked_child()) {
        write_all(w.fd, text, kFilePieceBytes, false, nullptr);
        return;
    }
    std::unique_lock lock(w.mu);
    if (!thread_running(w)) {
        // One writer at a time still: texts never interleave.
        const int err = write_all(w.fd, text, kFilePieceBytes, false, nullptr);
        lock.unlock();
        report_write_failure(w, err);
        return;
    }
    // A file takes what it is given: its text is written before the call returns (those who read
    // the file next rely on it), unless the disk has taken nothing for a while (a frozen or hung
    // file system): then what waits for it is bounded as for a stuck reader.
    if (!w.can_stall()) {
        if (!moving(w, Clock::now()) && !has_room(w, text)) {
            ++w.left_out;
            return;
        }
        enqueue_left_out_note(w);
        enqueue(w, std::move(text));
        const uint64_t last = w.taken;
        while (w.done < last && moving(w, Clock::now()))
            w.progress.wait_until(lock, (w.writing ? w.moved : Clock::now()) + kStuckAfter);
        return;
    }
    // To a reader that may stall, the caller never waits: a lock, the event loop or a quit may
    // be held by it. The text is queued, or left out whole when there is no room.
    if (!has_room(w, text)) {
        ++w.left_out;
        return;
    }
    enqueue_left_out_note(w);
    enqueue(w, std::move(text));
}

void flush_writer(Writer& w) {
    if (w.in_forked_child()) return;
    std::unique_lock lock(w.mu);
    if (w.thread != Writer::Thread::Running) return;
    enqueue_left_out_note(w);
    wait_written(w, lock, w.taken);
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
