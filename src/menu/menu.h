// The menu bar and what its items do. The program's own items become events for the page of the
// window `main`, which does the work (dialogs, language, navigation, web pages); "Maximize" acts
// on the window it was chosen in. The standard items are the shell's own.
#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

namespace tw::menu {

inline constexpr const char* kTarget = "twinscope::menu";

// The shell's built-in items; the page bridge names them by these ids.
enum class StandardItem {
    None,
    CloseWindow,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize
};

struct MenuItem {
    std::string id;
    std::string text;
    StandardItem standard = StandardItem::None;
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

struct MenuBar {
    std::vector<Submenu> menus;
    // The item with this id, or null.
    const MenuItem* find(const std::string& id) const;
};

// File, Edit, View, Language and Help, in this order.
MenuBar create_menu();

// Emits `event_name` with `payload` as a JSON string to the window `main`; a missing window or
// a failed emit is logged.
void emit_to_main_window(shell::App& app, const std::string& event_name,
                         const std::string& payload);

// One click on a program's own item (others are ignored).
void handle_menu_event(shell::App& app, const shell::MenuEvent& event);

// The standard Quit: every window goes, so that the last one's destruction shuts the
// application manager down and ends the event loop; with no window left the loop ends at once.
void quit_application(shell::App& app);

// One click on any item of `bar`: a standard item does what the shell's item does, every other
// id goes to handle_menu_event.
void on_menu_click(shell::App& app, const MenuBar& bar, const shell::MenuEvent& event);

}  // namespace tw::menu
