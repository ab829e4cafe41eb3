// The page bridge: pages attach to windows over a Unix stream socket and speak one JSON object
// per line. A page receives the events and script evaluations of its window and sends command
// calls and window, menu and tray events. The socket is private to the user (mode 0600, peers of
// another user id refused); a bad or slow page never crashes or blocks the program: a malformed
// or too deeply nested line is answered with an error, every answer reaches its page whole, a
// page's input waits while much of its output is unsent or many of its commands run (so what it
// makes the program hold is bounded), a page is dropped only for not reading (too much other
// output waiting, or none of it taken for a while), and connections that have not attached yet
// are few, may send only short lines, and are closed after a while or when they stop mid-line.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.h"
#include "util/json_util.h"
#include "util/result.h"

namespace tw::shell {

// One connected page as the application sees it.
class PageLink {
  public:
    virtual ~PageLink() = default;
    // Queues an event or a script for the page; never blocks. A page behind which more than the
    // bound of such output waits is dropped.
    virtual void send(const Json& message) = 0;
    // Queues an answer the page asked for (an attach answer, a command reply, an error about
    // its line); never blocks. Answers are queued whole whatever their size.
    virtual void send_answer(const Json& message) = 0;
    // The same for an answer that holds a record whose member order is fixed: sent in its order.
    virtual void send_ordered(const OrderedJson& message) = 0;
    // Sends what is queued, then ends the connection.
    virtual void close() = 0;
    // For the link of a command call or of a window, menu or tray event: the host has taken it
    // off its queue (a synchronous command is answered by then, an asynchronous one runs
    // elsewhere). The page's next line waits for it, so that what waits in the host's queue is
    // one line per page. `waits_outside`: the command waits on something outside the program
    // (a server, an analysis); no line waits for its answer, nor for any other's (builds on
    // the workers are paced through build()).
    virtual void command_started(bool waits_outside = false) { (void)waits_outside; }
    // For the link of a command call that builds its answer on the workers: `start` begins the
    // build, at once or once the page has room for it (see BridgeOptions::max_builds). A page
    // that has ended or was replaced drops it unstarted.
    virtual void build(std::function<void()> start) { start(); }
    // For the link of a command call queued for the workers: it begins (true, with the function
    // that drops it) or ends (false) to wait there. What a page's calls hold while they wait is
    // bounded like its output, and a page that is replaced or gone drops them at once.
    virtual void waits_for_worker(bool waiting, std::function<void()> drop) {
        (void)waiting;
        (void)drop;
    }
    // The window has another page now: nothing more this page sends is carried out, what waits
    // for it is dropped but `error`, and its connection ends soon, whether it reads or not.
    virtual void replace(const Json& error) {
        send_answer(error);
        close();
    }
    // For the link of a command call or event line: its page was replaced since it sent it.
    virtual bool replaced() const { return false; }
    // For the link of a command call: its page was replaced or has hung up since it sent it;
    // nobody waits for its answer. For a page: it was replaced, has hung up (closed both
    // directions, not merely stopped sending) or its connection has ended; it takes no window.
    virtual bool gone() const { return replaced(); }
    // For the link of a command call: a token that lives as long as the page's connection, which
    // tells one page's calls from another's and that the page has gone.
    virtual std::weak_ptr<const void> connection() const { return {}; }
};

// What the bridge needs of the application. Called on the bridge's thread; must not block.
class PageHost {
  public:
    virtual ~PageHost() = default;
    // Registers the page for the window and sends it {"attached":label,"route":route}, or fails
    // (nothing registered) when there is no such window; then calls `decided` with the outcome,
    // on any thread. The host decides in its own order with the lines of the page it replaces:
    // from the attach on, none of that page's lines is carried out.
    virtual void attach_page(const std::string& label, std::shared_ptr<PageLink> page,
                             std::function<void(Status)> decided) = 0;
    // The page's connection ended.
    virtual void detach_page(const std::string& label, const PageLink* page) = 0;
    // A command call; the answer goes back to `page` as {"id":id,"ok":...} or {"id":id,"err":...},
    // and page->command_started() is called once the call has been taken off the host's queue.
    virtual void page_command(const std::string& label, Json id, std::string command, Json args,
                              std::weak_ptr<PageLink> page) = 0;
    // Events of the page; page->command_started() is called once the host has handled them.
    virtual void page_window_event(const std::string& label, WindowEventKind kind,
                                   std::weak_ptr<PageLink> page) = 0;
    virtual void page_menu(const std::string& label, std::string item_id,
                           std::weak_ptr<PageLink> page) = 0;
    virtual void page_tray(const std::string& label, TrayEvent event,
                           std::weak_ptr<PageLink> page) = 0;
};

struct BridgeOptions {
    std::filesystem::path socket_path;  // empty: default_bridge_socket_path()
    // Per page: events and scripts waiting behind the message being written; one more drops
    // the page. Answers do not count.
    size_t max_queue_bytes = 8u << 20;
    // A page that takes none of its waiting output for this long is dropped.
    std::chrono::milliseconds max_stall{30'000};
    size_t max_line_bytes = 16u << 20;  // a longer incoming line drops the page
    // Before its attach a connection holds no window: it may send only short lines, and only
    // this many such connections may wait at once (a later one is refused and closed).
    size_t max_unattached_line_bytes = 64u << 10;
    size_t max_waiting_pages = 32;
    int max_depth = 256;  // a line nested deeper is answered with an error
    // What a page can make the program hold: while more than this of its output is unsent, or
    // this many of its commands have no answer yet, its input waits (nothing more is read from
    // it). The answer of a command already running is still queued whole.
    size_t max_unsent_bytes = 8u << 20;
    // Builds of answers on the workers (the store's reads) under way at once for one page:
    // first_builds at first, one more for each answer of a build the page has read as it was
    // written, up to max_builds. A page that reads nothing holds first_builds answers beyond its
    // unsent bound, and builds that wait for room hold only their lines (at most
    // max_unsent_bytes of them; then the page's input waits). The page's other commands are not
    // held behind them.
    size_t first_builds = 2;
    size_t max_builds = 8;
    // A page replaced by a later attach to its window that has not taken its error line by then
    // is disconnected.
    std::chrono::milliseconds max_replaced_wait{2'000};
    // Well above what a page runs at once: calls that wait on something outside (fetches, the
    // editor) must not hold the page's other commands.
    size_t max_commands_in_flight = 128;
    // A connection that has not attached after this long, or has sent part of a line and
    // nothing more for this long before its attach, is closed: silent connections must not keep
    // others out. An attached page's part of a line is bounded by max_line_bytes alone.
    std::chrono::milliseconds max_attach_wait{5'000};
    std::chrono::milliseconds max_line_pause{5'000};
};

class PageBridge {
  public:
    // Listens at options.socket_path on a thread of its own. A stale socket file there is
    // replaced, and only that file; a socket another program listens on (one published there
    // while the stale one was probed too), or any other file, is refused.
    static Result<std::unique_ptr<PageBridge>> start(BridgeOptions options, PageHost& host);
    ~PageBridge();  // stops listening, drops every page, removes its socket file

    // Removes the socket file this bridge made, while the path still names that file (another
    // copy may have taken the path since); the bridge goes on serving the pages it has.
    void remove_socket_file();

    const std::filesystem::path& socket_path() const;

    // Waits until every page has been handed all that was queued for it, or the deadline
    // passes; true when nothing is left to write.
    bool flush(std::chrono::steady_clock::time_point deadline);

    // Bytes held for all pages now: output not yet written and input not yet handled.
    size_t held_bytes();

    struct Impl;

  private:
    explicit PageBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// TWINSCOPE_BRIDGE_SOCKET when set, else "bridge.sock" in the application cache directory.
Result<std::filesystem::path> default_bridge_socket_path();

// Whether a peer may use a socket of this process: only the same user id.
inline bool peer_allowed(unsigned peer_uid, unsigned own_uid) {
    return peer_uid == own_uid;
}

}  // namespace tw::shell
