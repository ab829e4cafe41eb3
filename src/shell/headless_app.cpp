#include "shell/headless_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "util/log.h"

namespace tw::shell {
namespace {

constexpr const char* kTarget = "twinscope::shell::headless_app";

Error no_window(const std::string& label) {
    return Error("window [" + label + "] not found");
}

Json event_message(const std::string& event, const Json& payload) {
    return Json{{"event", event}, {"payload", payload}};
}

}  // namespace

HeadlessApp::~HeadlessApp() {
    stop_bridge();
}

Status HeadlessApp::start_bridge(BridgeOptions options) {
    std::lock_guard starting(bridge_start_mu_);
    stop_bridge();
    if (options.socket_path.empty()) {
        TW_ASSIGN_OR_RETURN(options.socket_path, default_bridge_socket_path());
    }
    TW_ASSIGN_OR_RETURN(auto bridge, PageBridge::start(std::move(options), *this));
    std::lock_guard lock(mu_);
    bridge_ = std::move(bridge);
    return {};
}

void HeadlessApp::stop_bridge() {
    std::shared_ptr<PageBridge> bridge;
    {
        std::lock_guard lock(mu_);
        bridge = std::move(bridge_);
        for (auto& [label, w] : windows_) w.page.reset();
    }
    bridge.reset();  // joins the bridge thread, which may call back into this object
}

// A settle() under way on another thread keeps the bridge alive past stop_bridge(), and the
// process ends before it lets go: the socket file this application listened on goes here.
// Only that file: another copy may have published its own at the path since.
void HeadlessApp::release_at_exit() {
    std::lock_guard starting(bridge_start_mu_);
    std::shared_ptr<PageBridge> bridge;
    {
        std::lock_guard lock(mu_);
        bridge = bridge_;
    }
    stop_bridge();
    if (bridge) bridge->remove_socket_file();
}

// The answers first, then their delivery: an answer made after the flush would be lost.
void HeadlessApp::settle(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (unanswered_calls_->load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::shared_ptr<PageBridge> bridge;
    {
        std::lock_guard lock(mu_);
        bridge = bridge_;
    }
    if (bridge) bridge->flush(deadline);
}

Status HeadlessApp::create_window(const WindowOptions& o) {
    {
        std::lock_guard lock(mu_);
        if (windows_.count(o.label)) return Error("a window labelled [" + o.label + "] exists");
        WindowRecord r{o.label,   o.route, o.title, o.width, o.height,
                       o.visible, false,   false,   false};
        windows_.emplace(o.label, Window{std::move(r), nullptr});
    }
    TW_LOG_DEBUG(kTarget, "created window [{}] at {}", o.label, o.route);
    return {};
}

std::optional<WindowRecord> HeadlessApp::window(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    WindowRecord record = it->second.record;
    record.page_attached = it->second.page != nullptr;
    return record;
}

std::vector<std::string> HeadlessApp::window_labels() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
}

size_t HeadlessApp::window_count() const {
    std::lock_guard lock(mu_);
    return windows_.size();
}

Status HeadlessApp::update(const std::string& label,
                           const std::function<void(WindowRecord&)>& change) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    change(it->second.record);
    return {};
}

Status HeadlessApp::show(const std::string& label) {
    return update(label, [](WindowRecord& r) { r.shown = true; });
}

Status HeadlessApp::hide(const std::string& label) {
    return update(label, [](WindowRecord& r) {
        r.shown = false;
        r.focused = false;
    });
}

Status HeadlessApp::unminimize(const std::string& label) {
    return update(label, [](WindowRecord& r) { r.minimized = false; });
}

Status HeadlessApp::maximize(const std::string& label) {
    return update(label, [](WindowRecord& r) { r.maximized = true; });
}

Status HeadlessApp::set_focus(const std::string& label) {
    return focus(label, false);
}

// Raises what a window system reports: Blurred for the window that loses the focus, then
// Focused. Focusing the window that has the focus already raises nothing, unless its page
// reports the focus itself.
Status HeadlessApp::focus(const std::string& label, bool reported) {
    std::vector<std::string> blurred;
    bool gained = false;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return no_window(label);
        gained = !it->second.record.focused;
        for (auto& [l, w] : windows_) {
            if (l != label && w.record.focused) blurred.push_back(l);
            w.record.focused = (l == label);
        }
    }
    if (!gained && !reported) return {};
    post([this, label, blurred = std::move(blurred)] {
        for (const auto& l : blurred)
            dispatch_window_event(WindowEvent{l, WindowEventKind::Blurred});
        dispatch_window_event(WindowEvent{label, WindowEventKind::Focused});
    });
    return {};
}

Status HeadlessApp::set_title(const std::string& label, const std::string& title) {
    return update(label, [&](WindowRecord& r) { r.title = title; });
}

Status HeadlessApp::close(const std::string& label) {
    TW_TRY(request_close(label, nullptr));
    return {};
}

Result<bool> HeadlessApp::request_close(const std::string& label, const std::string* route) {
    std::optional<std::string> at;
    if (route) at = *route;
    auto record = window(label);
    if (!record) return no_window(label);
    if (at && record->route != *at) return false;
    post([this, label, at = std::move(at)] {
        auto now = window(label);
        if (!now || (at && now->route != *at)) return;  // gone or navigated since the request
        WindowEvent request{label, WindowEventKind::CloseRequested};
        if (dispatch_window_event(request) == CloseAction::Proceed)
            destroy_now(label, at ? &*at : nullptr);
    });
    return true;
}

Status HeadlessApp::destroy(const std::string& label) {
    if (!window(label)) return no_window(label);
    post([this, label] { destroy_now(label); });
    return {};
}

// On the event loop. The last window gone ends the loop, as a desktop shell does.
void HeadlessApp::destroy_now(const std::string& label, const std::string* only_at_route) {
    std::shared_ptr<PageLink> page;
    size_t left;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        if (only_at_route && it->second.record.route != *only_at_route) return;
        page = std::move(it->second.page);
        windows_.erase(it);
        left = windows_.size();
    }
    if (page) {
        page->send_answer(Json{{"closed", true}});
        page->close();
    }
    TW_LOG_DEBUG(kTarget, "destroyed window [{}]", label);
    dispatch_window_event(WindowEvent{label, WindowEventKind::Destroyed, left});
    if (left == 0) exit_loop(0);
}

Status HeadlessApp::eval(const std::string& label, const std::string& script) {
    std::shared_ptr<PageLink> page;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return no_window(label);
        page = it->second.page;
    }
    if (page) page->send(Json{{"eval", script}});
    return {};
}

// The route is recorded and the script queued under one lock, so that a page attaching at the
// same moment either learns the new route from its attach answer or receives the script.
Status HeadlessApp::navigate(const std::string& label, const std::string& route) {
    const std::string script = navigation_script(route);
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    it->second.record.route = route;
    if (it->second.page) it->second.page->send(Json{{"eval", script}});
    return {};
}

std::optional<std::filesystem::path> HeadlessApp::page_bridge_socket() const {
    std::lock_guard lock(mu_);
    if (!bridge_) return std::nullopt;
    return bridge_->socket_path();
}

Result<bool> HeadlessApp::close_at_route(const std::string& label, const std::string& route) {
    return request_close(label, &route);
}

void HeadlessApp::send_to(const std::vector<std::shared_ptr<PageLink>>& pages, const Json& m) {
    for (const auto& page : pages) page->send(m);
}

Status HeadlessApp::emit_to(const std::string& window_label, const std::string& event,
                            const Json& payload) {
    std::vector<std::shared_ptr<PageLink>> pages;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(window_label);
        if (it != windows_.end() && it->second.page) pages.push_back(it->second.page);
    }
    send_to(pages, event_message(event, payload));
    return {};
}

// Pages here listen to every event of their window, so an event from a window reaches all
// windows; the emitting window must still exist.
Status HeadlessApp::emit_from(const std::string& window_label, const std::string& event,
                              const Json& payload) {
    if (!window(window_label)) return no_window(window_label);
    return emit_all(event, payload);
}

Status HeadlessApp::emit_all(const std::string& event, const Json& payload) {
    std::vector<std::shared_ptr<PageLink>> pages;
    {
        std::lock_guard lock(mu_);
        for (const auto& [label, w] : windows_)
            if (w.page) pages.push_back(w.page);
    }
    send_to(pages, event_message(event, payload));
    return {};
}

Status HeadlessApp::attach_now(const std::string& label, std::shared_ptr<PageLink> page) {
    // A page replaced, or hung up, before the loop reached its attach has no say in any window:
    // the page there stays.
    if (page->replaced()) return Error("another page attached to its window");
    if (page->gone()) return Error("the page has hung up");
    std::shared_ptr<PageLink> replaced;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return no_window(label);
        // The answer is queued before the page can receive any event of the window.
        page->send_answer(Json{{"attached", label}, {"route", it->second.record.route}});
        replaced = std::exchange(it->second.page, page);
        // A page shows one window: it leaves the one it held.
        for (auto& [l, w] : windows_)
            if (l != label && w.page == page) w.page.reset();
    }
    // A page that attaches again to the window it holds stays its page.
    if (replaced && replaced != page)
        replaced->replace(Json{{"error", "another page attached to window [" + label + "]"}});
    TW_LOG_INFO(kTarget, "page attached to window [{}]", label);
    return {};
}

// On the loop: a line the earlier page sent before this attach was posted is carried out before
// it (with what it posts after the attach dropped then), one sent after is not carried out.
void HeadlessApp::attach_page(const std::string& label, std::shared_ptr<PageLink> page,
                              std::function<void(Status)> decided) {
    post([this, label, weak = std::weak_ptr<PageLink>(page), decided = std::move(decided)] {
        if (auto p = weak.lock()) decided(attach_now(label, std::move(p)));
    });
}

void HeadlessApp::detach_page(const std::string& label, const PageLink* page) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.page.get() == page) it->second.page.reset();
}

void HeadlessApp::page_command(const std::string& label, Json id, std::string command, Json args,
                               std::weak_ptr<PageLink> page) {
    ++*unanswered_calls_;
    // A worker may hold the call past this object: the count is shared.
    auto unanswered = unanswered_calls_;
    auto link = page.lock();
    CommandReply reply(
        [unanswered, id, page](bool ok, Json value) {
            if (auto p = page.lock())
                p->send_answer(Json{{"id", id}, {ok ? "ok" : "err", std::move(value)}});
            --*unanswered;
        },
        [unanswered, id, page](OrderedJson value) {
            // "id" before "ok" keeps the answer's own keys in ascending order.
            if (auto p = page.lock())
                p->send_ordered(OrderedJson{{"id", OrderedJson(id)}, {"ok", std::move(value)}});
            --*unanswered;
        },
        link ? link->connection() : std::weak_ptr<const void>(),
        [page](std::function<void()> start) {
            if (auto p = page.lock()) return p->build(std::move(start));
        },
        CommandReply::WorkerHooks{[page](bool waiting, std::function<void()> drop) {
                                      if (auto p = page.lock())
                                          p->waits_for_worker(waiting, std::move(drop));
                                      else if (drop)
                                          drop();
                                  },
                                  // A page replaced or gone while its call waited has no say.
                                  [link] { return link && link->gone(); }});
    CommandReply watched = reply;  // a copy: tells whether the call waits outside
    CommandInvocation call{label, std::move(command), std::move(args), std::move(reply), this};
    post_for_page(link,
                  [this, call = std::move(call), page, watched = std::move(watched)]() mutable {
                      dispatch_command(std::move(call));
                      if (auto p = page.lock()) p->command_started(watched.waiting_outside());
                  });
}

// A page replaced since it sent the line has no say in the window any more; the replacement is
// decided on the loop as well (attach_page), so the two never cross.
void HeadlessApp::post_for_page(const std::shared_ptr<PageLink>& link, std::function<void()> work) {
    loop_.post_for([link] { return !(link && link->replaced()); }, std::move(work));
}

// The loop runs posted work in order: this runs once the work posted before it is done.
void HeadlessApp::handled_after(std::weak_ptr<PageLink> page) {
    post([page = std::move(page)] {
        if (auto p = page.lock()) p->command_started();
    });
}

// The window, menu and tray events of a page, carried out on the loop unless the page was
// replaced by then: a replaced page has no say in the window. The events a focus raises later
// are checked again when the loop reaches them.
void HeadlessApp::page_window_event(const std::string& label, WindowEventKind kind,
                                    std::weak_ptr<PageLink> page) {
    post_for_page(page.lock(), [this, label, kind] {
        if (kind == WindowEventKind::CloseRequested)
            (void)close(label);
        else if (kind == WindowEventKind::Focused)
            (void)focus(label, true);
        else {
            if (kind == WindowEventKind::Blurred)
                (void)update(label, [](WindowRecord& r) { r.focused = false; });
            dispatch_window_event(WindowEvent{label, kind});
        }
    });
    handled_after(std::move(page));
}

void HeadlessApp::page_menu(const std::string& label, std::string item_id,
                            std::weak_ptr<PageLink> page) {
    post_for_page(page.lock(),
                  [this, event = MenuEvent{label, std::move(item_id)}] { dispatch_menu(event); });
    handled_after(std::move(page));
}

void HeadlessApp::page_tray(const std::string& label, TrayEvent event,
                            std::weak_ptr<PageLink> page) {
    post_for_page(page.lock(), [this, event = std::move(event)] { dispatch_tray(event); });
    handled_after(std::move(page));
}

}  // namespace tw::shell
