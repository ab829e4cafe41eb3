#include "shell/app.h"

#include <cstdlib>
#include <mutex>

#include "shell/shell_commands.h"
#include "util/log.h"

namespace tw::shell {

std::string navigation_script(const std::string& route) {
    std::string escaped;
    for (char c : route) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\'')
            escaped += "\\'";
        else
            escaped += c;
    }
    return "window.location.href='" + escaped + "'";
}

void App::exit(int code) {
    // One ending at a time: a second thread ending the process (a command-line run's end meeting
    // a quit) waits here, so that the first finishes its cleanup before the process goes.
    static std::mutex ending;
    ending.lock();
    release_at_exit();
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(hooks_mu_);
        work.swap(at_exit_);
    }
    for (auto it = work.rbegin(); it != work.rend(); ++it) (*it)();
    log::flush();
    std::_Exit(code);
}

void App::at_exit(std::function<void()> work) {
    std::lock_guard lock(hooks_mu_);
    at_exit_.push_back(std::move(work));
}

void App::set_command_handler(CommandHandler handler) {
    std::lock_guard lock(hooks_mu_);
    command_handler_ = std::move(handler);
}

void App::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(hooks_mu_);
    window_event_handler_ = std::move(handler);
}

void App::set_menu_handler(MenuHandler handler) {
    std::lock_guard lock(hooks_mu_);
    menu_handler_ = std::move(handler);
}

void App::set_tray_handler(TrayHandler handler) {
    std::lock_guard lock(hooks_mu_);
    tray_handler_ = std::move(handler);
}

// Hooks are copied out so that a handler may replace hooks or post work without deadlock.
void App::dispatch_command(CommandInvocation call) {
    if (answer_shell_command(*this, call)) return;
    CommandHandler handler;
    {
        std::lock_guard lock(hooks_mu_);
        handler = command_handler_;
    }
    if (handler) return handler(std::move(call));
    call.reply.err("command " + call.command + " not found");
}

CloseAction App::dispatch_window_event(const WindowEvent& event) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(hooks_mu_);
        handler = window_event_handler_;
    }
    return handler ? handler(event) : CloseAction::Proceed;
}

void App::dispatch_menu(const MenuEvent& event) {
    MenuHandler handler;
    {
        std::lock_guard lock(hooks_mu_);
        handler = menu_handler_;
    }
    if (handler) handler(event);
}

void App::dispatch_tray(const TrayEvent& event) {
    TrayHandler handler;
    {
        std::lock_guard lock(hooks_mu_);
        handler = tray_handler_;
    }
    if (handler) handler(event);
}

}  // namespace tw::shell
