#include "command/system_tray/system_tray.h"

#include "system_tray/system_tray.h"

namespace tw::command::system_tray {

Result<Json> update_marked(shell::App& app) {
    // The state is shared with the event loop; the shell draws the icon from it.
    if (auto tray = app.state().get<tw::system_tray::SystemTray>())
        tray->set_icon(tw::system_tray::TrayIcon::Marked);
    return Json(nullptr);
}

}  // namespace tw::command::system_tray
