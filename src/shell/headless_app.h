// The application without a window system: windows are records, and each window's page (at
// most one; a later attach replaces the earlier page) is reached over the page bridge. Events
// and script evaluations for a window without a page are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "shell/app.h"
#include "shell/page_bridge.h"

namespace tw::shell {

class HeadlessApp final : public App, public PageHost {
  public:
    static std::shared_ptr<HeadlessApp> create() {
        return std::shared_ptr<HeadlessApp>(new HeadlessApp());
    }
    ~HeadlessApp() override;

    // Starts accepting pages (at default_bridge_socket_path() when options name no path); the
    // socket path is logged.
    Status start_bridge(BridgeOptions options);
    void stop_bridge();

    // App
    void settle(std::chrono::milliseconds within) override;
    Status create_window(const WindowOptions& options) override;
    std::optional<WindowRecord> window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    size_t window_count() const override;
    Status show(const std::string& label) override;
    Status hide(const std::string& label) override;
    Status unminimize(const std::string& label) override;
    Status maximize(const std::string& label) override;
    Status set_focus(const std::string& label) override;
    Status set_title(const std::string& label, const std::string& title) override;
    Status close(const std::string& label) override;
    Status destroy(const std::string& label) override;
    Status eval(const std::string& label, const std::string& script) override;
    Status navigate(const std::string& label, const std::string& route) override;
    Result<bool> close_at_route(const std::string& label, const std::string& route) override;
    std::optional<std::filesystem::path> page_bridge_socket() const override;

    // EventEmitter
    Status emit_to(const std::string& window_label, const std::string& event,
                   const Json& payload) override;
    Status emit_from(const std::string& window_label, const std::string& event,
                     const Json& payload) override;
    Status emit_all(const std::string& event, const Json& payload) override;

    // Attaches the page to the window at once (replacing the window's earlier page), sending it
    // the attach answer. On the event loop, or where no loop runs: the bridge's attaches are
    // decided on the loop, in order with the lines of the pages they replace.
    Status attach_now(const std::string& label, std::shared_ptr<PageLink> page);

    // PageHost
    void attach_page(const std::string& label, std::shared_ptr<PageLink> page,
                     std::function<void(Status)> decided) override;
    void detach_page(const std::string& label, const PageLink* page) override;
    void page_command(const std::string& label, Json id, std::string command, Json args,
                      std::weak_ptr<PageLink> page) override;
    void page_window_event(const std::string& label, WindowEventKind kind,
                           std::weak_ptr<PageLink> page) override;
    void page_menu(const std::string& label, std::string item_id,
                   std::weak_ptr<PageLink> page) override;
    void page_tray(const std::string& label, TrayEvent event,
                   std::weak_ptr<PageLink> page) override;

  protected:
    // An ending leaves no socket file behind.
    void release_at_exit() override;

  private:
    HeadlessApp() = default;
    // Tells the page once the loop has done what was posted before this call.
    void handled_after(std::weak_ptr<PageLink> page);
    // Carries out a line of a page on the loop, with what it posts there in turn, only while the
    // page has not been replaced (attaches are decided on the loop too).
    void post_for_page(const std::shared_ptr<PageLink>& link, std::function<void()> work);

    struct Window {
        WindowRecord record;
        std::shared_ptr<PageLink> page;
    };
    // Runs `change` on the window's record under the lock; fails when there is no such window.
    Status update(const std::string& label, const std::function<void(WindowRecord&)>& change);
    // Moves the focus to the window and raises the window events of the change; `reported`
    // when its page said it gained the focus.
    Status focus(const std::string& label, bool reported);
    void send_to(const std::vector<std::shared_ptr<PageLink>>& pages, const Json& message);
    // Removes the window (only while it shows `only_at_route`, when given) and tells its page.
    void destroy_now(const std::string& label, const std::string* only_at_route = nullptr);
    // Raises CloseRequested on the loop and removes the window unless a listener prevents it;
    // with a route, only while the window shows it (false when it does not now).
    Result<bool> request_close(const std::string& label, const std::string* route);

    mutable std::mutex mu_;  // windows_; never held while logging or calling out
    // Held while the bridge starts: an ending then waits until the socket's path, which the
    // start publishes, is known to be this application's and can be removed.
    std::mutex bridge_start_mu_;
    std::map<std::string, Window> windows_;
    std::shared_ptr<PageBridge> bridge_;  // shared with a settle() that may outlast stop_bridge()
    // Page calls whose answer is not queued yet.
    std::shared_ptr<std::atomic<int>> unanswered_calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tw::shell
