#include "util/standard_output.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/os_error.h"

namespace tw::standard_output {
namespace {

using Clock = std::chrono::steady_clock;

// What waits for a stuck reader: a burst of records, not an unbounded backlog.
constexpr size_t kMaxQueuedBytes = 1u << 20;
// Written in pieces, so that a long text to a slow reader shows its progress.
constexpr size_t kPieceBytes = 16u << 10;
// A write that has moved nothing for this long waits for a reader who does not read.
constexpr auto kStuckAfter = std::chrono::milliseconds(250);
constexpr auto kFlushPatience = std::chrono::seconds(1);

struct Writer {
    std::mutex mu;
    std::condition_variable work;      // to the writing thread: a text is queued
    std::condition_variable progress;  // to the callers: something was written
    std::deque<std::string> queue;
    size_t held_bytes = 0;  // queued, and the text being written
    uint64_t taken = 0;     // texts queued so far
    uint64_t done = 0;      // texts written (or failed) so far
    bool writing = false;
    Clock::time_point moved;  // when the text being written last moved
    uint64_t left_out = 0;
    enum class Thread { None, Running, Failed } thread = Thread::None;

    bool stuck(Clock::time_point now) const { return writing && now - moved >= kStuckAfter; }
};

// Never destroyed: the writing thread may outlive the process's static destructors.
Writer& writer() {
    static Writer* w = new Writer;
    return *w;
}

// The process whose thread writes, 0 before it runs. A child forked without an exec has no such
// thread, and its lock may have been held at the fork: it writes in place.
std::atomic<pid_t> writing_process{0};

bool in_forked_child() {
    const pid_t owner = writing_process.load();
    return owner != 0 && owner != ::getpid();
}

// Writes the whole text, telling `moved` after each piece. False (reported on standard error)
// when the output fails: a closed pipe, a terminal gone.
bool write_all(const std::string& text, const std::function<void()>& moved) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n =
            ::write(STDOUT_FILENO, text.data() + at, std::min(kPieceBytes, text.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "failed to write log to standard output. %s\n",
                         os_error_text(n < 0 ? errno : EIO).c_str());
            return false;
        }
        at += size_t(n);
        if (moved) moved();
    }
    return true;
}

void run(Writer& w) {
    std::unique_lock lock(w.mu);
    for (;;) {
        w.work.wait(lock, [&] { return !w.queue.empty(); });
        std::string text = std::move(w.queue.front());
        w.queue.pop_front();
        w.writing = true;
        w.moved = Clock::now();
        lock.unlock();
        write_all(text, [&] {
            std::lock_guard hold(w.mu);
            w.moved = Clock::now();
            w.progress.notify_all();
        });
        lock.lock();
        w.writing = false;
        w.held_bytes -= text.size();
        ++w.done;
        w.progress.notify_all();
    }
}

// Starts the writing thread once; false when it cannot run, and texts are written in place.
bool thread_running(Writer& w) {
    if (w.thread == Writer::Thread::None) {
        try {
            std::thread([&w] { run(w); }).detach();
            w.thread = Writer::Thread::Running;
            writing_process = ::getpid();
            std::atexit(flush);
        } catch (const std::system_error&) {
            w.thread = Writer::Thread::Failed;
        }
    }
    return w.thread == Writer::Thread::Running;
}

void enqueue(Writer& w, std::string text) {
    w.held_bytes += text.size();
    w.queue.push_back(std::move(text));
    ++w.taken;
    w.work.notify_one();
}

std::string left_out_note(uint64_t count) {
    if (count == 0) return {};
    return fmt::format("[standard output was full: {} records left out]\n", count);
}

void enqueue_left_out_note(Writer& w) {
    if (w.left_out == 0) return;
    enqueue(w, left_out_note(w.left_out));
    w.left_out = 0;
}

// Waits until the text numbered `last` is written, or until the write under way has moved
// nothing for `patience`.
void wait_written(Writer& w, std::unique_lock<std::mutex>& lock, uint64_t last,
                  Clock::duration patience) {
    while (w.done < last) {
        const auto now = Clock::now();
        if (w.writing && now - w.moved >= patience) return;
        w.progress.wait_until(lock, (w.writing ? w.moved : now) + patience);
    }
}

}  // namespace

void write(std::string text) {
    if (in_forked_child()) {
        write_all(text, nullptr);
        return;
    }
    Writer& w = writer();
    std::unique_lock lock(w.mu);
    if (!thread_running(w)) {
        // One writer at a time still: texts never interleave.
        write_all(text, nullptr);
        return;
    }
    // A text alone is taken whatever its size; behind others it must fit the bound.
    const size_t note_bytes = left_out_note(w.left_out).size();
    if (w.held_bytes > 0 && w.held_bytes + note_bytes + text.size() > kMaxQueuedBytes) {
        ++w.left_out;
        return;
    }
    enqueue_left_out_note(w);
    enqueue(w, std::move(text));
    if (!w.stuck(Clock::now())) wait_written(w, lock, w.taken, kStuckAfter);
}

void flush() {
    if (in_forked_child()) return;
    Writer& w = writer();
    std::unique_lock lock(w.mu);
    if (w.thread != Writer::Thread::Running) return;
    enqueue_left_out_note(w);
    wait_written(w, lock, w.taken, kFlushPatience);
}

}  // namespace tw::standard_output
