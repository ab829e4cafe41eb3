#include "system_tray/system_tray.h"

#include <fmt/core.h>

#include <cstdio>

#include "util/log.h"
#include "util/standard_output.h"

namespace tw::system_tray {
namespace {

constexpr const char* kMain = "main";

// Each step is tried even when an earlier one failed; failures go to standard output.
void bring_back_main(shell::App& app) {
    if (!app.window(kMain)) {
        TW_LOG_ERROR(kTarget, "Main window not found.");
        return;
    }
    struct Step {
        Status (shell::App::*act)(const std::string&);
        const char* failure;
    };
    static const Step steps[] = {
        {&shell::App::unminimize, "An error occurred while un-minimize the window: "},
        {&shell::App::show, "An error occurred while showing the window: "},
        {&shell::App::set_focus, "An error occurred while setting focus to the window: "},
    };
    for (const Step& step : steps) {
        if (auto done = (app.*step.act)(kMain); !done)
            standard_output::write(fmt::format("{}{}\n", step.failure, done.error().message()));
    }
}

void hide_main(shell::App& app) {
    if (!app.window(kMain)) {
        TW_LOG_ERROR(kTarget, "Main window not found.");
        return;
    }
    if (auto done = app.hide(kMain); !done)
        TW_LOG_ERROR(kTarget, "An error occurred while hiding the window. {}",
                     done.error().message());
}

}  // namespace

std::shared_ptr<SystemTray> create_system_tray() {
    return std::make_shared<SystemTray>(std::vector<TrayItem>{{"quit", "Quit"}, {"hide", "Hide"}});
}

void handle_system_tray_event(shell::App& app, const shell::TrayEvent& event) {
    using K = shell::TrayEventKind;
    if (event.kind == K::LeftClick) return bring_back_main(app);
    if (event.kind != K::MenuItem) return;
    // Quit ends the event loop at once: no window is closed and the application manager is not
    // shut down. What follows the loop still runs: the runs in progress are stopped first.
    if (event.item_id == "quit") app.exit_loop(0);
    if (event.item_id == "hide") hide_main(app);
}

}  // namespace tw::system_tray
