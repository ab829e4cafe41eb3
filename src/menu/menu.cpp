/*
 * Turns one click on a menu item into an action or an event. A click enters at on_menu_click,
 * which looks its id up in the given bar: an item with a standard action goes to run_standard, and
 * any other id goes to handle_menu_event, which finds it in a fixed table or maximizes the window.
 * Nothing is kept between clicks, and failures end in the log because no caller gets a result
 * back.
 */
#include "menu/menu.h"

#include <unordered_map>
#include <utility>

#include "events/events.h"
#include "util/log.h"

namespace tw::menu {
namespace {

using S = StandardItem;

// What one item sends. Items may share an event and differ only in the payload: "English" and
// "Japanese" both send kLanguage, with "en" and "ja".
struct EmitRow {
    const char* event;
    const char* payload;
};

// The program's items that become an event for `main`.
const std::unordered_map<std::string, EmitRow>& emitting_items() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The keys must match the ids in create_menu: an item with neither a row here, a
    // standard action nor the id "maximize" does nothing when clicked.
    static const std::unordered_map<std::string, EmitRow> rows{
        {"project_settings", {events::kProjectSettings, "project-settings"}},
        {"import", {events::kImport, "import"}},
        {"open_json_dir", {events::kOpenJsonDir, "open-json-dir"}},
        {"English", {events::kLanguage, "en"}},
        {"Japanese", {events::kLanguage, "ja"}},
        {"about", {events::kOpenUrl, "url-about"}},
        {"release_notes", {events::kOpenUrl, "url-release-notes"}},
        {"setup_guide", {events::kOpenUrl, "url-setup-guide"}},
        {"operation_guide", {events::kOpenUrl, "url-operation-guide"}},
        {"tutorial", {events::kNavigate, "/tutorial"}},
    };
    return rows;
}

void run_standard(shell::App& app, StandardItem item, const std::string& window) {
    switch (item) {
        case S::CloseWindow:
            if (auto done = app.close(window); !done)
                TW_LOG_ERROR(kTarget, "failed to close window [{}]. {}", window,
                             done.error().message());
            return;
        case S::Quit:
            return quit_application(app);
        default:
            // Editing and minimizing act on a real window only; the page does its own editing.
            return;
    }
}

}  // namespace

// The labels are held in a vector of their own, so destroying windows cannot disturb the loop. A
// window that fails to go is logged and the remaining ones are still tried.
void quit_application(shell::App& app) {
    const std::vector<std::string> labels = app.window_labels();
    if (labels.empty()) return app.exit_loop(0);
    for (const std::string& label : labels) {
        if (auto done = app.destroy(label); !done)
            TW_LOG_ERROR(kTarget, "failed to close window [{}]. {}", label, done.error().message());
    }
}

// Searches in menu order, and the first match wins. The pointer leads into this bar's own vectors,
// so it holds only while the bar lives and its menus are not changed.
const MenuItem* MenuBar::find(const std::string& id) const {
    for (const Submenu& menu : menus)
        for (const MenuItem& item : menu.items)
            if (item.id == id) return &item;
    return nullptr;
}

MenuBar create_menu() {
    // An item without a third value keeps StandardItem::None and is left to handle_menu_event.
    // "maximize" is such an item, while "minimize" beside it is a standard one.
    return MenuBar{{
        {"File",
         {{"project_settings", "Open Project"},
          {"import", "Open .json File..."},
          {"open_json_dir", "Open .json Dir..."},
          {"close_window", "Close Window", S::CloseWindow},
          {"quit", "Quit", S::Quit}}},
        {"Edit",
         {{"undo", "Undo", S::Undo},
          {"redo", "Redo", S::Redo},
          {"cut", "Cut", S::Cut},
          {"copy", "Copy", S::Copy},
          {"paste", "Paste", S::Paste},
          {"select_all", "Select All", S::SelectAll}}},
        {"View", {{"maximize", "Maximize"}, {"minimize", "Minimize", S::Minimize}}},
        {"Language", {{"English", "English"}, {"Japanese", "Japanese"}}},
        {"Help",
         {{"about", "About Twinscope"},
          {"release_notes", "Release Notes"},
          {"setup_guide", "Setup Guide"},
          {"operation_guide", "Operation Guide"},
          {"tutorial", "Tutorial"}}},
    }};
}

void emit_to_main_window(shell::App& app, const std::string& event_name,
                         const std::string& payload) {
    // The target is `main` whichever window the click came from.
    if (!app.window("main")) {
        TW_LOG_ERROR(kTarget, "An error occurred while importing. Window not found");
        return;
    }
    if (auto sent = app.emit_to("main", event_name, Json(payload)); !sent)
        TW_LOG_ERROR(kTarget, "An error occurred while importing. {}", sent.error().message());
}

void handle_menu_event(shell::App& app, const shell::MenuEvent& event) {
    auto& rows = emitting_items();
    if (auto it = rows.find(event.item_id); it != rows.end())
        return emit_to_main_window(app, it->second.event, it->second.payload);
    // Reached only by ids without a row in the table, since a match there has already returned.
    if (event.item_id == "maximize") {
        if (auto done = app.maximize(event.window); !done)
            TW_LOG_ERROR(kTarget, "An error occurred while maximize the window. {}",
                         done.error().message());
    }
}

void on_menu_click(shell::App& app, const MenuBar& bar, const shell::MenuEvent& event) {
    const MenuItem* item = bar.find(event.item_id);
    // An id the bar does not hold gives null and still goes on to handle_menu_event, so the null
    // test must come before `standard` is read.
    if (item && item->standard != S::None) return run_standard(app, item->standard, event.window);
    handle_menu_event(app, event);
}

}  // namespace tw::menu
