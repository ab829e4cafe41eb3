#include "shell/page_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <variant>

#include <asio.hpp>

#include "shell/unix_address.h"
#include "util/app_dirs.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw::shell {
namespace {

constexpr const char* kTarget = "twinscope::shell::page_bridge";

// The most written to a page at once. The kernel's count of what a page has not read falls
// only when the page has read a whole write: a page that reads a little at a time shows that
// it reads within each piece it takes.
constexpr size_t kWritePiece = 8u << 10;

using asio::local::stream_protocol;
namespace fs = std::filesystem;

Json error_line(std::string text) {
    return Json{{"error", std::move(text)}};
}

const std::unordered_map<std::string, WindowEventKind>& window_event_names() {
    static const std::unordered_map<std::string, WindowEventKind> names{
        {"focused", WindowEventKind::Focused},
        {"blurred", WindowEventKind::Blurred},
        {"closeRequested", WindowEventKind::CloseRequested}};
    return names;
}

const std::unordered_map<std::string, TrayEventKind>& tray_event_names() {
    static const std::unordered_map<std::string, TrayEventKind> names{
        {"left", TrayEventKind::LeftClick},
        {"right", TrayEventKind::RightClick},
        {"double", TrayEventKind::DoubleClick}};
    return names;
}

class Page;

// The page as one command call or event line sees it: the call's answer ends it, an event's
// handling ends it, which lets the page count its lines in flight.
class CallLink : public PageLink {
  public:
    CallLink(std::weak_ptr<Page> page, bool event, size_t line_bytes,
             std::weak_ptr<const void> presence, std::shared_ptr<const std::atomic<bool>> replaced)
        : event(event),
          line_bytes(line_bytes),
          page_(std::move(page)),
          presence_(std::move(presence)),
          replaced_(std::move(replaced)) {}
    void send(const Json& message) override;
    void send_answer(const Json& message) override { answer(dump_json(message)); }
    void send_ordered(const OrderedJson& message) override { answer(dump_json(message)); }
    void close() override;
    void command_started(bool waits_outside) override;
    void build(std::function<void()> start) override;
    void waits_for_worker(bool waiting, std::function<void()> drop) override;
    // Known after the page has gone too: a line of a replaced page stays its.
    bool replaced() const override { return replaced_->load(); }
    bool gone() const override { return replaced() || presence_.expired(); }
    std::weak_ptr<const void> connection() const override { return presence_; }

    const bool event;         // a window, menu or tray event: nothing is answered
    const size_t line_bytes;  // of the line that asked
    // Under the page's lock.
    bool started = false;        // the host has taken the line
    bool building = false;       // a build under way
    bool queued = false;         // waits in the workers' queue
    std::function<void()> drop;  // while queued: drops it there, freeing what it holds

  private:
    void answer(std::string text);
    std::weak_ptr<Page> page_;
    std::weak_ptr<const void> presence_;
    std::shared_ptr<const std::atomic<bool>> replaced_;
};

// One connection. Reads and writes happen on the bridge's thread; send() may come from any
// thread and only queues.
class Page : public PageLink, public std::enable_shared_from_this<Page> {
  public:
    Page(stream_protocol::socket socket, PageHost& host, const BridgeOptions& options)
        : socket_(std::move(socket)),
          stall_timer_(socket_.get_executor()),
          attach_timer_(socket_.get_executor()),
          line_timer_(socket_.get_executor()),
          replaced_timer_(socket_.get_executor()),
          host_(host),
          options_(options) {}

    // Bridge thread only, as held().
    bool attached() const { return !label_.empty(); }

    // Bridge thread: a connection without a window whose peer has closed can take none any more
    // (an attach of it takes no window), yet until its hang-up is taken up it counts among those
    // waiting to attach: a burst of them accepted together would refuse a live page. Ends it now.
    void end_if_gone_without_window() {
        if (!ended_ && !attached() && peer_closed()) finish("");
    }

    bool ended() const { return ended_; }

    // Nothing queued and no write in flight.
    bool idle() {
        std::lock_guard lock(mu_);
        return queue_.empty() && !writing_;
    }

    size_t held() {
        std::lock_guard lock(mu_);
        return unsent_locked() + input_.size() - consumed_;
    }

    void start() {
        if (!peer_is_same_user()) {
            TW_LOG_WARN(kTarget, "refused a page of user id {}", refused_uid_);
            send_answer(error_line("refused: the peer runs under another user id"));
            close();
            return;
        }
        watch_attach();
        read_more();
        watch_hang_up();
    }

    void send(const Json& message) override { queue(dump_json(message), false); }
    void send_answer(const Json& message) override { queue(dump_json(message), true); }
    void send_ordered(const OrderedJson& message) override { queue(dump_json(message), true); }

    void close() override {
        std::lock_guard lock(mu_);
        if (closing_) return;
        closing_ = true;
        kick_locked();
    }

    // The answer of a command call: queued whole, and the call no longer counts as in flight.
    void answered(const CallLink* call, std::string text) {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(calls_.begin(), calls_.end(),
                                   [call](const auto& c) { return c.get() == call; });
            if (it == calls_.end()) return;  // answered before, or the page has ended
            mark_started_locked(**it);       // an answered call was taken, whatever the host says
            if ((*it)->building) --builds_under_way_;
            worker_wait_locked(**it, false);
            queue_locked(std::move(text), true, (*it)->building);
            calls_.erase(it);
            if (!closing_) take_builds_locked(run);
        }
        for (auto& r : run) r();
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->resume(); });
    }

    // A command call builds its answer on the workers: it starts now if the page has room for
    // one more build, else once it has. A page that has ended or was replaced drops it.
    void add_build(CallLink* call, std::function<void()> start) {
        std::vector<std::function<void()>> run, dropped{std::move(start)};
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(calls_.begin(), calls_.end(),
                                   [call](const auto& c) { return c.get() == call; });
            if (it != calls_.end() && !closing_ && !gone_.load()) {
                waiting_builds_.push_back({call, std::move(dropped.back())});
                waiting_build_bytes_ += call->line_bytes;
                dropped.clear();
                take_builds_locked(run);
            }
        }
        // Outside the lock: a dropped build answers its call with an error.
        dropped.clear();
        for (auto& r : run) r();
    }

    // A command call of the page begins or ends to wait in the workers' queue: its line counts
    // against the page's input meanwhile, and the page drops it when it is replaced or gone. A
    // call queued once the page is replaced, closing or gone is dropped at once.
    void waits_for_worker(CallLink* call, bool waiting, std::function<void()> drop) {
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(calls_.begin(), calls_.end(),
                                   [call](const auto& c) { return c.get() == call; });
            if (it != calls_.end() && !(waiting && (closing_ || gone_.load()))) {
                worker_wait_locked(**it, waiting);
                (*it)->drop = waiting ? std::move(drop) : nullptr;
            }
        }
        // Outside the lock: the dropped call answers.
        if (waiting && drop) drop();
        if (!waiting)
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->resume(); });
    }

    bool replaced() const override { return replaced_->load(); }
    // Any thread: replaced, or the peer has hung up or the connection has ended.
    bool gone() const override { return replaced() || gone_.load(); }

    // The window has another page now. Nothing of this page is carried out any more; what waits
    // for it is dropped but `error`, and its connection ends once that is sent, or after a
    // short while if the page does not take it.
    void replace(const Json& error) override {
        *replaced_ = true;
        std::deque<WaitingBuild> dropped;
        std::vector<std::function<void()>> dropped_calls;
        bool closed_now = false;
        {
            std::lock_guard lock(mu_);
            // What waits for a worker or for room goes now, also of a page already closing.
            take_worker_calls_locked(dropped_calls);
            dropped.swap(waiting_builds_);
            waiting_build_bytes_ = 0;
            if (!closing_) {
                // A line cut short ends where it was cut, so that the error comes on a line of
                // its own.
                const bool cut = front_written_ > 0 || in_flight_;
                written_was_dropped_ = in_flight_;
                clear_locked();
                if (cut) queue_locked("", true);
                queue_locked(dump_json(error), true);
                closing_ = closed_now = true;
            }
        }
        // Outside the lock: a dropped build or call answers it.
        dropped.clear();
        for (auto& drop : dropped_calls) drop();
        if (closed_now)
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->let_go(); });
    }

    // Takes the drops of the calls that wait in the workers' queue; the caller runs them
    // outside the lock. Their lines no longer count.
    void take_worker_calls_locked(std::vector<std::function<void()>>& drops) {
        for (auto& call : calls_) {
            if (!call->queued) continue;
            worker_wait_locked(*call, false);
            if (call->drop) drops.push_back(std::move(call->drop));
            call->drop = nullptr;
        }
    }

    // The host took a line of the page off its queue: the next one may go, unless the line
    // was a command that builds its answer now.
    void started(CallLink* call, bool waits_outside) {
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(calls_.begin(), calls_.end(),
                                   [call](const auto& c) { return c.get() == call; });
            if (it == calls_.end() || call->started) return;  // its answer counted it
            mark_started_locked(*call);
            (void)waits_outside;  // only builds hold room; they say so through build()
            if (call->event) calls_.erase(it);
        }
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->resume(); });
    }

    void worker_wait_locked(CallLink& call, bool waiting) {
        if (call.queued == waiting) return;
        call.queued = waiting;
        if (waiting)
            queued_line_bytes_ += call.line_bytes;
        else
            queued_line_bytes_ -= call.line_bytes;
    }

    void mark_started_locked(CallLink& call) {
        if (call.started) return;
        call.started = true;
        --unstarted_;
    }

    // On the bridge thread, when the bridge stops.
    void shut() {
        asio::error_code ignored;
        stall_timer_.cancel();
        attach_timer_.cancel();
        line_timer_.cancel();
        replaced_timer_.cancel();
        socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

  private:
    using Clock = std::chrono::steady_clock;

    struct Line {
        std::string text;
        bool answer;  // asked for by the page: never refused
        bool built;   // the answer of a build
    };

    struct WaitingBuild {
        CallLink* call;
        std::function<void()> start;
    };

    static std::string seconds(std::chrono::milliseconds d) {
        return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
    }

    void queue(std::string text, bool answer) {
        std::lock_guard lock(mu_);
        queue_locked(std::move(text), answer);
    }

    void queue_locked(std::string text, bool answer, bool built = false) {
        text.push_back('\n');
        if (closing_) return;
        // The front is being written, however large; only what waits behind it is bounded.
        bool waits = !queue_.empty();
        if (waits && !answer && waiting_output_ + text.size() > options_.max_queue_bytes)
            return drop_locked(fmt::format("it did not read its messages ({} bytes of events wait)",
                                           waiting_output_));
        if (waits && !answer) waiting_output_ += text.size();
        queued_bytes_ += text.size();
        queue_.push_back({std::move(text), answer, built});
        kick_locked();
    }

    size_t unsent_locked() const { return queued_bytes_ - front_written_; }

    // While the page has much output to take, many commands running, a line the host has not
    // taken yet, or many bytes of lines whose builds wait for room, its input waits: what it
    // can make the program hold stays bounded, its lines wait in no queue of the host's but
    // one, and nothing it sent is lost. Builds waiting for room hold no line back: the page's
    // synchronous commands behind them are answered meanwhile. Bridge thread.
    bool input_waits() {
        std::lock_guard lock(mu_);
        if (attaching_) return true;
        return unsent_locked() > options_.max_unsent_bytes ||
               calls_.size() >= options_.max_commands_in_flight || unstarted_ > 0 ||
               waiting_build_bytes_ > options_.max_unsent_bytes ||
               queued_line_bytes_ > options_.max_unsent_bytes;
    }

    // How many builds of the page may be under way at once: a few at first (one that waits on
    // the store holds no other), one more for each answer of a build the page has read as it
    // was written, up to the bound. A page that reads nothing makes the program hold those few
    // answers beyond its unsent bound, not one per worker or per line.
    size_t build_room_locked() const {
        return std::min(options_.max_builds, options_.first_builds + answers_read_);
    }

    // Starts the waiting builds there is room for, while the page's unsent output is within
    // its bound; the caller runs `run` outside the lock.
    void take_builds_locked(std::vector<std::function<void()>>& run) {
        while (!waiting_builds_.empty() && builds_under_way_ < build_room_locked() &&
               unsent_locked() <= options_.max_unsent_bytes) {
            WaitingBuild next = std::move(waiting_builds_.front());
            waiting_builds_.pop_front();
            waiting_build_bytes_ -= next.call->line_bytes;
            next.call->building = true;
            ++builds_under_way_;
            run.push_back(std::move(next.start));
        }
    }

    void take_builds() {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mu_);
            if (closing_) return;
            take_builds_locked(run);
        }
        for (auto& r : run) r();
    }

    // Bridge thread: a replaced page's connection ends soon whether or not it takes its error.
    void let_go() {
        if (ended_) return;
        input_.clear();
        consumed_ = searched_ = 0;
        present_.reset();  // its calls waiting for a server are dropped unstarted
        replaced_timer_.expires_after(options_.max_replaced_wait);
        replaced_timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
            if (!ec) self->finish("another page attached to its window");
        });
    }

    // Ends the connection for the reason given; the caller holds mu_. The queue is left to the
    // bridge thread: a write may still use its front.
    void drop_locked(std::string reason) {
        drop_reason_ = reason;
        closing_ = true;
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), reason] { self->finish(reason); });
    }

    // Bridge thread: ends the connection once, telling the host and the log. `reason` is empty
    // when the page left or its connection was closed as asked.
    void finish(const std::string& reason) {
        if (ended_) return;
        ended_ = true;
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        drop_waiting_work();
        {
            std::lock_guard lock(mu_);
            calls_.clear();  // their answers have nowhere to go
        }
        // Said before the page sees its end.
        if (reason.empty())
            TW_LOG_DEBUG(kTarget, "page of window [{}] disconnected", label_);
        else if (label_.empty())
            TW_LOG_WARN(kTarget, "closed a connection that had not attached: {}", reason);
        else
            TW_LOG_WARN(kTarget, "dropped the page of window [{}]: {}", label_, reason);
        shut();
        if (!label_.empty()) host_.detach_page(label_, this);
    }

    bool peer_is_same_user() {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            return false;
        if (peer_allowed(cred.uid, geteuid())) return true;
        refused_uid_ = cred.uid;
        return false;
    }

    // Starts a write unless one runs; the caller holds mu_.
    void kick_locked() {
        if (writing_) return;
        writing_ = true;
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->write_next(true); });
    }

    // Writes as much of the front as the socket takes. `resumed`: the queue was idle until now,
    // so the page's silence is counted from here.
    void write_next(bool resumed = false) {
        std::unique_lock lock(mu_);
        // The page hears of its attach once the bridge counts it attached (attach_decided kicks
        // the writes again): a place among those waiting to attach is free by then.
        if (attaching_ && drop_reason_.empty()) {
            writing_ = false;
            return;
        }
        if (queue_.empty() || !drop_reason_.empty()) {
            clear_locked();
            writing_ = false;
            bool done = closing_ && drop_reason_.empty();
            lock.unlock();
            if (done) finish("");
            return;
        }
        // The socket frees what it holds one write at a time, once the page has read all of
        // it: small writes let small reads show. The piece is a copy, so that the line can be
        // dropped while it is written (the page was replaced).
        const std::string& front = queue_.front().text;
        size_t piece = std::min(front.size() - front_written_, kWritePiece);
        std::memcpy(piece_.data(), front.data() + front_written_, piece);
        in_flight_ = true;
        lock.unlock();
        if (resumed) progress();
        watch_stall();
        socket_.async_write_some(
            asio::buffer(piece_.data(), piece),
            [self = shared_from_this()](asio::error_code ec, size_t n) { self->wrote(ec, n); });
    }

    void wrote(asio::error_code ec, size_t n) {
        if (n > 0) progress();
        {
            std::lock_guard lock(mu_);
            in_flight_ = false;
            // A piece of a line dropped meanwhile counts for nothing of what is queued now.
            if (!std::exchange(written_was_dropped_, false)) front_written_ += n;
            if (!queue_.empty() && front_written_ == queue_.front().text.size()) {
                // Written whole, and more of it than the socket holds was read meanwhile: the
                // page reads its answers.
                if (queue_.front().built && unread_in_socket() < front_written_) ++answers_read_;
                queued_bytes_ -= front_written_;
                queue_.pop_front();
                front_written_ = 0;
                // The next line is the one being written now: it no longer waits.
                if (!queue_.empty() && !queue_.front().answer)
                    waiting_output_ -= queue_.front().text.size();
            }
            if (ec) {
                closing_ = true;
                clear_locked();
            }
        }
        if (n > 0) {
            take_builds();
            resume();
        }
        write_next();
    }

    void clear_locked() {
        queue_.clear();
        queued_bytes_ = 0;
        waiting_output_ = 0;
        front_written_ = 0;
    }

    // What the socket holds that the page has not read yet, in the kernel's count (whole
    // writes: it falls as the page finishes each one).
    size_t unread_in_socket() {
        int n = 0;
        if (::ioctl(socket_.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return SIZE_MAX;
        return size_t(n);
    }

    // The page took some output (or output began to wait): its silence counts from now.
    void progress() {
        last_progress_ = Clock::now();
        unread_mark_ = unread_in_socket();
    }

    // While a write is pending, checks now and then that the page takes some of its output.
    // The socket reports room for a write only once most of it has drained, which a page that
    // reads slowly may take longer than the limit to do: each piece it has read counts too.
    void watch_stall() {
        if (stall_watched_) return;
        stall_watched_ = true;
        stall_timer_.expires_after(std::max(options_.max_stall / 5, std::chrono::milliseconds(1)));
        stall_timer_.async_wait(
            [self = shared_from_this()](asio::error_code ec) { self->check_stall(ec); });
    }

    void check_stall(asio::error_code ec) {
        stall_watched_ = false;
        if (ec || ended_) return;
        if (unread_in_socket() < unread_mark_) progress();
        std::lock_guard lock(mu_);
        if (!writing_ || !drop_reason_.empty()) return;
        if (Clock::now() - last_progress_ < options_.max_stall) return watch_stall();
        drop_locked("it took none of its messages for " + seconds(options_.max_stall));
    }

    // A connection without a window holds a place among the few that may wait to attach.
    void watch_attach() {
        attach_timer_.expires_after(options_.max_attach_wait);
        attach_timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
            if (ec || self->attached()) return;
            // Waiting for the host to decide its attach is not being silent.
            if (self->attaching_) return self->watch_attach();
            self->finish("it did not attach within " + seconds(self->options_.max_attach_wait));
        });
    }

    size_t line_limit() const {
        // A connection without a window may hold only a short line: unattached ones are many.
        return attached() ? options_.max_line_bytes : options_.max_unattached_line_bytes;
    }

    // The peer's hang-up is seen at once, even while the page's input waits and its end is not
    // read: its calls that have not started learn that nobody waits for them. The wait ends on
    // POLLHUP or an error only, which a Unix stream socket reports once the peer has closed both
    // directions; a peer that only stops sending shows as the end of its input (got_bytes).
    void watch_hang_up() {
        socket_.async_wait(stream_protocol::socket::wait_error,
                           [self = shared_from_this()](asio::error_code ec) {
                               if (ec != asio::error::operation_aborted) self->hung_up();
                           });
    }

    // Whether the peer has closed both directions (or its socket failed), asked of the kernel
    // now: a mere end of its input (a half-close) shows as POLLRDHUP and POLLIN only.
    bool peer_closed() {
        pollfd p{socket_.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
    }

    // Bridge thread: nobody waits for the page's answers any more. What it asked for that waits
    // for a worker or for room is dropped now (a fetch not started learns it from present_), and
    // what it asks for later of the workers is dropped at once; an attach of it not decided yet
    // takes no window. Both a hang-up and the end of the connection come here.
    void drop_waiting_work() {
        present_.reset();
        gone_ = true;
        std::deque<WaitingBuild> dropped;
        std::vector<std::function<void()>> dropped_calls;
        {
            std::lock_guard lock(mu_);
            take_worker_calls_locked(dropped_calls);
            dropped.swap(waiting_builds_);
            waiting_build_bytes_ = 0;
        }
        // Outside the lock: a dropped build or call answers it, to nobody.
        dropped.clear();
        for (auto& drop : dropped_calls) drop();
    }

    // Bridge thread: the peer has hung up. Lines it sent before are still read (its synchronous
    // commands and window lines carried out); the end of its input then ends the connection,
    // at once when that end was read already. A connection without a window whose attach waits
    // for the loop can take none any more: it ends at once, so that it holds no place among
    // those waiting to attach while the loop is busy.
    void hung_up() {
        if (ended_) return;
        drop_waiting_work();
        if (input_ended_ || (attaching_ && !attached())) return finish("");
        resume();
    }

    void read_more() {
        if (ended_ || input_ended_) return;
        size_t room = std::min(chunk_.size(), line_limit() - (input_.size() - consumed_));
        socket_.async_read_some(
            asio::buffer(chunk_.data(), room),
            [self = shared_from_this()](asio::error_code ec, size_t n) { self->got_bytes(ec, n); });
    }

    void got_bytes(asio::error_code ec, size_t n) {
        // The end of its input only says that the page sends nothing more (it may have shut just
        // its writing half, as `nc -N` does): what it sent is carried out and answered, and
        // events reach it, until the peer closes for good (hung_up) or a write to it fails.
        if (ec == asio::error::eof && !gone_ && !peer_closed()) {
            input_ended_ = true;
            input_.clear();  // a part of a line that will never end
            consumed_ = searched_ = 0;
            // Without a window nothing more can come of it.
            if (!attached()) close();
            return;
        }
        if (ec) {
            std::string reason;
            {
                std::lock_guard lock(mu_);
                reason = drop_reason_;
            }
            return finish(reason);
        }
        input_.append(chunk_.data(), n);
        last_input_ = Clock::now();
        handle_lines();
    }

    // Handles the complete lines read, until the input has to wait; then reads on.
    void handle_lines() {
        if (*replaced_) {  // nothing it sends is carried out; its end is still seen
            input_.clear();
            consumed_ = searched_ = 0;
            return read_more();
        }
        for (;;) {
            if (ended_ || *replaced_) return;
            if (input_waits()) {
                input_waiting_ = true;  // resume() goes on
                return;
            }
            // A long line arrives in many reads: each part is searched once.
            size_t end = input_.find('\n', std::max(consumed_, searched_));
            if (end == std::string::npos) break;
            std::string line = input_.substr(consumed_, end - consumed_);
            consumed_ = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            handle(line);
        }
        input_.erase(0, consumed_);
        consumed_ = 0;
        searched_ = input_.size();
        if (input_.size() >= line_limit()) return finish("line too long");
        if (!input_.empty() && !attached()) watch_line();
        read_more();
    }

    // Bridge thread: the page's output drained or a command of it ended.
    void resume() {
        if (!input_waiting_ || ended_ || input_waits()) return;
        input_waiting_ = false;
        last_input_ = Clock::now();  // the page could not send while its input waited
        handle_lines();
    }

    // A part of a line that grows no more holds its connection, one of the few places of those
    // not attached, for nothing. An attached page holds its window; its line is bounded by size.
    void watch_line() {
        if (line_watched_) return;
        line_watched_ = true;
        line_timer_.expires_at(last_input_ + options_.max_line_pause);
        line_timer_.async_wait(
            [self = shared_from_this()](asio::error_code ec) { self->check_line(ec); });
    }

    void check_line(asio::error_code ec) {
        line_watched_ = false;
        if (ec || ended_ || attached() || input_waiting_ || input_.size() == consumed_) return;
        // A page with output to take may be busy taking it: only an idle one is held to its line.
        if (!idle()) last_input_ = Clock::now();
        if (Clock::now() - last_input_ < options_.max_line_pause) return watch_line();
        finish("it sent part of a line and nothing more for " + seconds(options_.max_line_pause));
    }

    void handle(const std::string& line) {
        line_bytes_ = line.size();
        auto parsed = parse_json_within_depth(line, options_.max_depth);
        if (!parsed.ok() && parsed.error().message() != kNotJson)
            return send_answer(error_line("the line is " + parsed.error().message()));
        if (!parsed.ok() || !parsed->is_object())
            return send_answer(error_line("each line must be one JSON object"));
        Json& msg = *parsed;
        if (auto it = msg.find("attach"); it != msg.end()) return attach(*it);
        if (label_.empty()) return send_answer(error_line("attach to a window first"));
        if (msg.contains("cmd")) return command(msg);
        if (auto it = msg.find("windowEvent"); it != msg.end()) return window_event(*it);
        if (auto it = msg.find("menu"); it != msg.end()) {
            if (!it->is_string()) return send_answer(error_line("menu must be a string"));
            return host_.page_menu(label_, it->get<std::string>(), new_call(true));
        }
        if (auto it = msg.find("tray"); it != msg.end()) return tray(*it);
        send_answer(error_line("unknown message"));
    }

    // The host decides the attach in its own order; the page's next lines wait for it.
    void attach(const Json& label) {
        if (!label.is_string()) return send_answer(error_line("attach must name a window"));
        std::string wanted = label.get<std::string>();
        attaching_ = true;
        host_.attach_page(wanted, shared_from_this(),
                          [weak = weak_from_this(), wanted](Status outcome) {
                              auto self = weak.lock();
                              if (!self) return;
                              asio::post(self->socket_.get_executor(),
                                         [self, wanted, outcome = std::move(outcome)] {
                                             self->attach_decided(wanted, outcome);
                                         });
                          });
    }

    // Bridge thread. A failed attach leaves the page where it was: it leaves its window only for
    // another (the host has let go of it there).
    void attach_decided(const std::string& wanted, const Status& outcome) {
        attaching_ = false;
        if (ended_) {  // ended meanwhile: the window must not keep it
            if (outcome.ok()) host_.detach_page(wanted, this);
            return;
        }
        if (!outcome.ok())
            send_answer(error_line(outcome.error().message()));
        else
            label_ = wanted;
        {
            std::lock_guard lock(mu_);
            kick_locked();
        }
        resume();
    }

    void command(const Json& msg) {
        Json id = msg.value("id", Json());
        const Json& cmd = msg["cmd"];
        Json args = msg.value("args", Json::object());
        if (!cmd.is_string()) return send_answer(Json{{"id", id}, {"err", "cmd must be a string"}});
        if (!args.is_object())
            return send_answer(Json{{"id", id}, {"err", "args must be a JSON object"}});
        host_.page_command(label_, std::move(id), cmd.get<std::string>(), std::move(args),
                           new_call(false));
    }

    // A line handed to the host: it counts as in flight until the host has taken it (an
    // event) or answered it (a command).
    std::shared_ptr<CallLink> new_call(bool event) {
        auto call =
            std::make_shared<CallLink>(weak_from_this(), event, line_bytes_, presence_, replaced_);
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        ++unstarted_;
        return call;
    }

    void window_event(const Json& kind) {
        auto& names = window_event_names();
        auto it = kind.is_string() ? names.find(kind.get<std::string>()) : names.end();
        if (it == names.end()) return send_answer(error_line("unknown windowEvent"));
        host_.page_window_event(label_, it->second, new_call(true));
    }

    void tray(const Json& what) {
        if (!what.is_string()) return send_answer(error_line("tray must be a string"));
        std::string text = what.get<std::string>();
        auto& names = tray_event_names();
        if (auto it = names.find(text); it != names.end())
            return host_.page_tray(label_, TrayEvent{it->second, {}}, new_call(true));
        host_.page_tray(label_, TrayEvent{TrayEventKind::MenuItem, std::move(text)},
                        new_call(true));
    }

    stream_protocol::socket socket_;
    // Bridge thread only, from here to label_.
    asio::steady_timer stall_timer_;
    asio::steady_timer attach_timer_;
    asio::steady_timer line_timer_;
    asio::steady_timer replaced_timer_;  // ends a replaced page's connection
    bool stall_watched_ = false;
    bool line_watched_ = false;
    bool input_waiting_ = false;       // lines are not read now: see input_waits()
    bool attaching_ = false;           // the host has not decided the page's attach yet
    bool ended_ = false;               // finish() has run
    bool input_ended_ = false;         // the page sends nothing more: its input's end was read
    Clock::time_point last_progress_;  // the page last took bytes, or output began to wait
    size_t unread_mark_ = SIZE_MAX;    // unread_in_socket() then
    Clock::time_point last_input_;     // the page last sent bytes, or had output to take
    size_t front_written_ = 0;         // bytes of the front line written so far
    PageHost& host_;
    const BridgeOptions options_;  // a copy: the application may hold a page past the bridge
    std::array<char, 64 << 10> chunk_;
    std::string input_;      // read but not yet handled, from consumed_ on
    size_t consumed_ = 0;    // bytes of input_ handled
    size_t searched_ = 0;    // bytes of input_ known to hold no end of line
    size_t line_bytes_ = 0;  // of the line being handled
    std::string label_;      // the attached window
    unsigned refused_uid_ = 0;

    std::mutex mu_;
    std::deque<Line> queue_;                        // front is being written while writing_
    size_t queued_bytes_ = 0;                       // of all lines in queue_
    size_t waiting_output_ = 0;                     // bytes of events and scripts behind the front
    std::vector<std::shared_ptr<CallLink>> calls_;  // commands not answered, events not taken
    size_t unstarted_ = 0;                          // lines the host has not taken yet
    std::deque<WaitingBuild> waiting_builds_;       // builds for which the page has no room yet
    size_t waiting_build_bytes_ = 0;                // of the lines that asked for them
    size_t queued_line_bytes_ = 0;  // of the lines of calls waiting in the workers' queue
    size_t builds_under_way_ = 0;
    size_t answers_read_ = 0;              // answers of builds the page read as they were written
    std::array<char, kWritePiece> piece_;  // being written while in_flight_
    bool in_flight_ = false;
    bool written_was_dropped_ = false;  // the piece in flight belongs to a line dropped since
    bool writing_ = false;
    bool closing_ = false;
    std::atomic<bool> gone_{false};  // the peer hung up or the connection ended
    std::string drop_reason_;        // set when the page is dropped
    const std::shared_ptr<std::atomic<bool>> replaced_ = std::make_shared<std::atomic<bool>>(false);
    // Bridge thread only: held while the peer is connected; the calls' token of it.
    std::shared_ptr<const bool> present_ = std::make_shared<const bool>(true);
    const std::weak_ptr<const void> presence_ = present_;
};

void CallLink::send(const Json& message) {
    if (auto page = page_.lock()) page->send(message);
}

void CallLink::close() {
    if (auto page = page_.lock()) page->close();
}

void CallLink::command_started(bool waits_outside) {
    if (auto page = page_.lock()) page->started(this, waits_outside);
}

void CallLink::build(std::function<void()> start) {
    if (auto page = page_.lock()) page->add_build(this, std::move(start));
}

void CallLink::waits_for_worker(bool waiting, std::function<void()> drop) {
    if (auto page = page_.lock())
        page->waits_for_worker(this, waiting, std::move(drop));
    else if (waiting && drop)
        drop();  // the page has ended: nobody waits for it
}

void CallLink::answer(std::string text) {
    if (auto page = page_.lock()) page->answered(this, std::move(text));
}

}  // namespace

struct PageBridge::Impl {
    Impl(BridgeOptions o, PageHost& h) : options(std::move(o)), host(h), acceptor(io) {}

    // Accepts with close-on-exec set at once (the usual accept leaves it unset until a later
    // call, and a child started in between would keep the page's connection). What waits is
    // taken before waiting for more: the wait reports only connections that come after it.
    void accept() {
        for (;;) {
            int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
            if (fd < 0) break;  // none waits now, or none can be taken until the next comes
            stream_protocol::socket socket(io);
            asio::error_code ec;
            if (socket.assign(stream_protocol(), fd, ec); ec) {
                ::close(fd);
                continue;
            }
            take(std::move(socket));
        }
        acceptor.async_wait(stream_protocol::acceptor::wait_read, [this](asio::error_code ec) {
            if (ec != asio::error::operation_aborted) accept();
        });
    }

    void take(stream_protocol::socket socket) {
        std::erase_if(pages, [](const std::weak_ptr<Page>& p) { return p.expired(); });
        auto page = std::make_shared<Page>(std::move(socket), host, options);
        if (waiting_pages() >= options.max_waiting_pages)
            for (const auto& weak : pages)
                if (auto waiting = weak.lock()) waiting->end_if_gone_without_window();
        if (waiting_pages() >= options.max_waiting_pages) {
            TW_LOG_WARN(kTarget, "refused a page: {} connections wait to attach",
                        options.max_waiting_pages);
            page->send_answer(error_line("too many connections wait to attach"));
            page->close();
        } else {
            pages.push_back(page);
            page->start();
        }
    }

    bool pages_idle() const {
        for (const auto& weak : pages)
            if (auto page = weak.lock(); page && !page->idle()) return false;
        return true;
    }

    size_t held_bytes() const {
        size_t n = 0;
        for (const auto& weak : pages)
            if (auto page = weak.lock()) n += page->held();
        return n;
    }

    size_t waiting_pages() const {
        size_t n = 0;
        for (const auto& weak : pages)
            if (auto page = weak.lock(); page && !page->attached() && !page->ended()) ++n;
        return n;
    }

    BridgeOptions options;
    PageHost& host;
    asio::io_context io;
    stream_protocol::acceptor acceptor;
    std::vector<std::weak_ptr<Page>> pages;  // bridge thread only
    std::thread thread;
    struct stat bound {};  // the socket file this bridge made, removed only while it is that one

    // Compared before anything moves (remove_if_same_file): another copy's socket at the path
    // stays where it is. Once this one is gone it is not looked for again.
    void remove_socket_file() {
        if (bound.st_ino == 0) return;
        if (remove_if_same_file(options.socket_path, bound).ok()) bound = {};
    }
};

PageBridge::PageBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// The address of `name` in `folder`. A folder whose path leaves no room for the name is reached
// through a descriptor of it, held in `dir`, whose path is short. ENAMETOOLONG when even that is
// too long, or the error number of a folder that cannot be opened.
std::variant<sockaddr_un, int> address_in(const fs::path& folder, const std::string& name,
                                          UniqueFd& dir) {
    if (std::optional<sockaddr_un> addr = unix_address(folder / name)) return *addr;
    dir = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    if (auto addr = unix_address(fmt::format("/proc/self/fd/{}/{}", dir.get(), name))) return *addr;
    return ENAMETOOLONG;
}

// Connects to the socket at `path` without waiting: 0 when a program listens there (a listener
// whose backlog is full answers EAGAIN at once, and would otherwise hold start-up until it
// accepts), else the error number. A path longer than a Unix address holds (a name set aside
// beside the longest socket path) is reached through its folder's descriptor. Only ECONNREFUSED
// says that nobody listens; any other failure (a socket this user may not reach, say) tells
// nothing, and the socket may be someone's.
int probe_socket(const fs::path& path) {
    UniqueFd dir;
    auto at = address_in(path.has_parent_path() ? path.parent_path() : fs::path("."),
                         path.filename().native(), dir);
    if (const int* failed = std::get_if<int>(&at)) return *failed;
    sockaddr_un* addr = &std::get<sockaddr_un>(at);
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return errno;
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(addr), sizeof *addr) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS)
        return 0;
    return errno;
}

// Removes the sockets that a copy killed while it removed its socket file left set aside in
// `folder`: this user's sockets under such a name that nobody listens on. Another user's file,
// any other file and a socket that a program listens on stay as they are.
void remove_stale_set_aside_sockets(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (!is_set_aside_name(entry.filename().native())) continue;
        struct stat st;
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (probe_socket(entry) != ECONNREFUSED) continue;
        if (auto removed = remove_if_same_file(entry, st); removed.ok())
            TW_LOG_DEBUG(kTarget, "removed the stale socket {} left set aside", entry.string());
    }
}

// Clears the way for the socket: nothing there, or a socket nobody listens on any more (left by
// a copy that died). A live socket or any other file is someone's and stays: what is removed is
// the very file that refused the probe, never one another copy published at the path since.
Status clear_socket_path(const fs::path& path) {
    // A file that took the path after the probe is probed in turn; a path that keeps changing
    // is left to whoever changes it.
    for (int round = 0; round < 3; ++round) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            return Error(os_error_text(errno));
        }
        if (!S_ISSOCK(st.st_mode))
            return Error("a file that is not a socket is there; it was left as it is");
        const int probed = probe_socket(path);  // listen_at has checked that the path fits
        if (probed == 0) return Error("another program listens on it");
        if (probed == ENOENT) continue;
        if (probed != ECONNREFUSED)
            return Error(
                fmt::format("the socket there cannot be probed, so it was left as it is: {}",
                            os_error_text(probed)));
        TW_ASSIGN_OR_RETURN(SameFileRemoval removal, remove_if_same_file(path, st));
        if (removal != SameFileRemoval::Other) return {};
    }
    return Error("the file there changed while it was probed; it was left as it is");
}

// A name for the socket beside its path until it listens; as short as the usual "bridge.sock",
// and one nobody else picks.
std::string temporary_socket_name() {
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string name = ".tw";
    for (int i = 0; i < 8; ++i) name.push_back(digits[random() % 16]);
    return name;
}

// Binds `fd` to `name` in `folder`; 0 or the error number.
int bind_in(int fd, const fs::path& folder, const std::string& name) {
    UniqueFd dir;
    auto at = address_in(folder, name, dir);
    if (const int* failed = std::get_if<int>(&at)) return *failed;
    sockaddr_un& addr = std::get<sockaddr_un>(at);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Moves the listening socket's file to its path, unless something has appeared there since
// the way was cleared (that one is someone's and stays).
Status publish(const fs::path& from, const fs::path& path) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL) return Error(os_error_text(errno));
    // A file system that cannot rename without replacing: a second name is refused as well.
    if (::link(from.c_str(), path.c_str()) != 0) return Error(os_error_text(errno));
    ::unlink(from.c_str());
    return {};
}

// The socket listens before its path appears: a page that connects the moment it sees the path
// is never refused. It listens under a name of its own in the same folder, then takes the path.
Status listen_at(PageBridge::Impl& impl, const fs::path& path) {
    // Checked here because asio would throw instead.
    if (!unix_address(path))
        return Error(fmt::format("the path is {} bytes long; a Unix socket path holds at most {}",
                                 path.native().size(), kMaxUnixPathBytes));
    // A path ending in "/", "." or ".." names a folder: making its parents would make that
    // folder, and a later start with the plain spelling would meet it in the socket's place.
    const fs::path last = path.filename();
    if (last.empty() || last == "." || last == "..")
        return Error("the path names a folder, not a socket");
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // In another user's folder he could put his own socket in its place, and pages would talk
    // to him; judged before anything is made there. A folder of root's (/tmp) is no one else's.
    TW_TRY(refuse_another_users_way(path, "bridge socket"));
    std::error_code fec;
    fs::create_directories(folder, fec);
    remove_stale_set_aside_sockets(folder);
    TW_TRY(clear_socket_path(path));
    // Close-on-exec from the start: no child of the program keeps the bridge's socket.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return Error(os_error_text(errno));
    std::string name;
    int failed = EADDRINUSE;  // a name left by a copy that died is taken: pick another
    for (int tries = 0; failed == EADDRINUSE && tries < 5; ++tries)
        failed = bind_in(fd.get(), folder, name = temporary_socket_name());
    if (failed) return Error(os_error_text(failed));
    const fs::path temporary = folder / name;
    // Nobody else may use it once it is there; a peer that connects before still meets the user
    // id check.
    ::chmod(temporary.c_str(), 0600);
    Status listening;
    if (::listen(fd.get(), SOMAXCONN) != 0) listening = Error(os_error_text(errno));
    // The file as bound, not as the path shows it later: another copy may have taken it by then.
    struct stat bound {};
    if (listening.ok() && ::lstat(temporary.c_str(), &bound) != 0)
        listening = Error(os_error_text(errno));
    if (listening.ok()) listening = publish(temporary, path);
    if (!listening.ok()) {
        ::unlink(temporary.c_str());
        return listening;
    }
    impl.bound = bound;
    asio::error_code ec;
    impl.acceptor.assign(stream_protocol(), fd.get(), ec);
    if (ec) {
        impl.remove_socket_file();
        return Error(os_error_text(ec));
    }
    fd.release();
    return {};
}

}  // namespace

Result<std::unique_ptr<PageBridge>> PageBridge::start(BridgeOptions options, PageHost& host) {
    auto impl = std::make_unique<Impl>(std::move(options), host);
    const fs::path& path = impl->options.socket_path;
    if (auto listening = listen_at(*impl, path); !listening.ok())
        return std::move(listening).error().context(fmt::format(
            "failed to listen on the page bridge socket {}", quoted_path_text(path.native())));
    impl->accept();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    TW_LOG_INFO(kTarget, "page bridge listening on {}", path.string());
    return std::unique_ptr<PageBridge>(new PageBridge(std::move(impl)));
}

PageBridge::~PageBridge() {
    asio::post(impl_->io, [impl = impl_.get()] {
        asio::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& weak : impl->pages)
            if (auto page = weak.lock()) page->shut();
        impl->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->remove_socket_file();
}

void PageBridge::remove_socket_file() {
    impl_->remove_socket_file();
}

bool PageBridge::flush(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The pages are the bridge thread's; ask it. A stopped bridge never answers.
        auto idle = std::make_shared<std::promise<bool>>();
        auto answer = idle->get_future();
        asio::post(impl_->io, [impl = impl_.get(), idle] { idle->set_value(impl->pages_idle()); });
        if (answer.wait_until(deadline) != std::future_status::ready) return false;
        try {
            if (answer.get()) return true;
        } catch (const std::future_error&) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

size_t PageBridge::held_bytes() {
    auto held = std::make_shared<std::promise<size_t>>();
    auto answer = held->get_future();
    asio::post(impl_->io, [impl = impl_.get(), held] { held->set_value(impl->held_bytes()); });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return 0;  // the bridge has stopped
    }
}

const fs::path& PageBridge::socket_path() const {
    return impl_->options.socket_path;
}

}  // namespace tw::shell
