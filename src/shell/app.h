// The application handle: windows, the main-thread event loop, event delivery, script
// evaluation, dialogs, managed state, the hooks start-up registers, and exit. This interface
// is what the rest of the program sees; the headless implementation (headless_app.h) keeps
// windows as records and reaches their pages over the page bridge, and a real window backend
// could stand in its place.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/command_invocation.h"
#include "shell/dialogs.h"
#include "shell/event_loop.h"
#include "shell/managed_state.h"
#include "shell/updater.h"
#include "util/app_dirs.h"
#include "util/event_emitter.h"
#include "util/result.h"

namespace tw::shell {

struct WindowOptions {
    std::string label;
    std::string route = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    bool visible = true;
};

struct WindowRecord {
    std::string label;
    std::string route;
    std::string title;
    int width = 0;
    int height = 0;
    bool shown = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool page_attached = false;  // a page shows the window's route
};

enum class WindowEventKind { Focused, Blurred, CloseRequested, Destroyed };

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    size_t windows_left = 0;  // Destroyed only: windows the application still has
};

// What a window-event handler decides; only CloseRequested looks at it.
enum class CloseAction { Proceed, Prevent };

enum class TrayEventKind { LeftClick, RightClick, DoubleClick, MenuItem };

struct TrayEvent {
    TrayEventKind kind;
    std::string item_id;  // MenuItem only
};

struct MenuEvent {
    std::string window;  // where the item was chosen
    std::string item_id;
};

// Handlers run on the event loop, one at a time.
using WindowEventHandler = std::function<CloseAction(const WindowEvent&)>;
using MenuHandler = std::function<void(const MenuEvent&)>;
using TrayHandler = std::function<void(const TrayEvent&)>;

// "window.location.href='<route>'", the route escaped for a single-quoted script string:
// backslashes doubled first, then a backslash before each single quote.
std::string navigation_script(const std::string& route);

class App : public EventEmitter {
  public:
    ~App() override = default;

    // Windows. Every call is safe from any thread; a missing label is an error.
    virtual Status create_window(const WindowOptions& options) = 0;
    virtual std::optional<WindowRecord> window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual size_t window_count() const = 0;
    virtual Status show(const std::string& label) = 0;
    virtual Status hide(const std::string& label) = 0;
    virtual Status unminimize(const std::string& label) = 0;
    virtual Status maximize(const std::string& label) = 0;
    // Gives the window the focus; the window events of the change follow on the event loop
    // (Blurred for the window that loses it, then Focused), as a window system raises them.
    virtual Status set_focus(const std::string& label) = 0;
    virtual Status set_title(const std::string& label, const std::string& title) = 0;
    // Requests a close; the event loop carries it out (the window-event handler may prevent it).
    virtual Status close(const std::string& label) = 0;
    // Destroys the window at once on the event loop, without asking the handler.
    virtual Status destroy(const std::string& label) = 0;
    // Evaluates a script in the window's page.
    virtual Status eval(const std::string& label, const std::string& script) = 0;
    // Sends the window's page to `route` (navigation_script) and records the route, so that a
    // page attaching later learns it.
    virtual Status navigate(const std::string& label, const std::string& route) = 0;
    // Requests a close as close() does, but only while the window still shows `route`: checked
    // now (false when it shows another route) and again when the event loop carries it out.
    virtual Result<bool> close_at_route(const std::string& label, const std::string& route) = 0;

    // The event loop: run() on the main thread until the last window is destroyed or
    // exit_loop(); post() from anywhere.
    void post(std::function<void()> work) { loop_.post(std::move(work)); }
    int run() { return loop_.run(); }
    void exit_loop(int code) { loop_.quit(code); }
    // Whether run() is serving the loop now (false before it starts and after it returned).
    bool loop_running() const { return loop_.running(); }
    // Lets go of what the process leaves behind (release_at_exit, then the at_exit work, last
    // registered first), flushes the logs and ends the process with the code.
    [[noreturn]] void exit(int code);
    // Work every ending does before the process goes (closing the database, say); each bounds
    // its own wait. Runs on whichever thread ends the process.
    void at_exit(std::function<void()> work);
    // Waits up to `within` for the answers of calls in progress to reach their pages; before
    // an exit() the program chooses itself, so that the page that ended a run hears back.
    virtual void settle(std::chrono::milliseconds within) { (void)within; }

    // Hooks start-up registers; each replaces the previous one.
    void set_command_handler(CommandHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_menu_handler(MenuHandler handler);
    void set_tray_handler(TrayHandler handler);

    ManagedState& state() { return state_; }
    Dialogs& dialogs() { return dialogs_; }
    Updater& updater() { return updater_; }
    AppDirs dirs() const { return app_dirs(); }
    // Where pages attach to windows, while that is open.
    virtual std::optional<std::filesystem::path> page_bridge_socket() const { return std::nullopt; }

  protected:
    // For implementations: removes what an ending must not leave behind (a socket file, say);
    // called by exit() on whichever thread ends the process.
    virtual void release_at_exit() {}
    // For implementations: hand a call, an event or a choice to the registered hooks, on the
    // event loop. The shell's own commands (shell_commands.h) are answered first; without a
    // command handler any other call is answered "command {name} not found".
    void dispatch_command(CommandInvocation call);
    CloseAction dispatch_window_event(const WindowEvent& event);
    void dispatch_menu(const MenuEvent& event);
    void dispatch_tray(const TrayEvent& event);

    EventLoop loop_;

  private:
    mutable std::mutex hooks_mu_;
    std::vector<std::function<void()>> at_exit_;
    CommandHandler command_handler_;
    WindowEventHandler window_event_handler_;
    MenuHandler menu_handler_;
    TrayHandler tray_handler_;
    ManagedState state_;
    Dialogs dialogs_;
    Updater updater_;
};

}  // namespace tw::shell
