// The tray: its icon (normal, or marked once the web side asks for attention) and its menu of
// two items, "Quit" and "Hide". A left click brings the window `main` back.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"

namespace tw::system_tray {

inline constexpr const char* kTarget = "twinscope::system_tray";

enum class TrayIcon { Normal, Marked };

struct TrayItem {
    std::string id;
    std::string text;
};

// The application's tray; kept in the application's managed state.
class SystemTray {
  public:
    explicit SystemTray(std::vector<TrayItem> items) : items_(std::move(items)) {}
    const std::vector<TrayItem>& items() const { return items_; }
    TrayIcon icon() const { return icon_.load(); }
    void set_icon(TrayIcon icon) { icon_.store(icon); }

  private:
    std::vector<TrayItem> items_;
    std::atomic<TrayIcon> icon_{TrayIcon::Normal};
};

// The tray with the normal icon and the items `quit` "Quit" and `hide` "Hide".
std::shared_ptr<SystemTray> create_system_tray();

// One tray event: a left click un-minimizes, shows and focuses `main`; `quit` ends the process
// at once with exit code 0; `hide` hides `main`. Everything else is left to the shell.
void handle_system_tray_event(shell::App& app, const shell::TrayEvent& event);

}  // namespace tw::system_tray
