// Process entry and start-up. main_entry builds the application (single instance, menus, tray,
// window events, the dispatcher), runs setup_hook once, then the event loop on the main thread.
// setup_app takes both modes through the environment file of the cache directory, logging, the
// command line, the application manager, the analysis window and the database; window mode then
// creates the window `main`, command-line mode hands over to the command-line run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/db_pool.h"
#include "shell/app.h"
#include "shell/single_instance.h"
#include "util/app_manager.h"
#include "util/result.h"

namespace tw {

inline constexpr const char* kStartupTarget = "twinscope";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kIndexPage = "index.html";

// The local UTC offset, fixed for the whole process: each part signed, east positive.
struct UtcOffset {
    int8_t hours = 0;
    int8_t minutes = 0;
    int8_t seconds = 0;

    static UtcOffset from_seconds(long total);
    long total_seconds() const { return hours * 3600L + minutes * 60L + seconds; }
    // "+09:00:00", "-03:30:00": "-" when any part is negative.
    std::string text() const;
};

// MY_UTC_OFFSET: computed under its lock at the first call (main makes that call before any
// other thread exists), the same value ever after.
UtcOffset my_utc_offset();

// CLI_MODE: false at start; set once command-line mode is chosen or the command line is refused.
bool cli_mode();
void set_cli_mode();

// "Twinscope (v<version>)".
std::string main_window_title();

// The process entry; answers the exit code when the event loop ends or building failed.
int main_entry(std::vector<std::string> argv);

// Called once while the application is built. A failure of setup_app is logged; command-line
// mode ends the process with exit code 1, window mode shows "Error" and answers the failure.
// `instance`, when given, also claims the cache folder and the database: a copy started with
// another runtime folder but the same data ends there as a second start.
Status setup_hook(const std::shared_ptr<shell::App>& app, const std::vector<std::string>& argv,
                  shell::SingleInstance* instance = nullptr);

Status setup_app(const std::shared_ptr<shell::App>& app, const std::vector<std::string>& argv,
                 shell::SingleInstance* instance = nullptr);

// Opens and migrates the database, resetting it (after a question in window mode) only when the
// file itself is unusable: not a database, corrupt, or of a schema that cannot be migrated. Any
// other failure (a lock, a full disk, an I/O error, permissions) ends with the database left as
// it is. Then deletes the history rows left "analyzing".
struct SetupDbOptions {
    db::PoolOptions pool;
    std::chrono::milliseconds reset_settle{3000};  // pause between closing and deleting
    // Run before each opening of the database file (the first, and the one after a reset):
    // start-up takes the lock of the one running copy here and answers the file it holds, the
    // only one the pool then opens. Its error is the open's failure.
    std::function<Result<std::optional<db::HeldFile>>()> claim;
};
Result<db::DbPool> setup_db(shell::App& app, bool cli, const SetupDbOptions& options = {});

// Command-line mode: an info record "title:<title> message:<message>"; otherwise a message box.
void show_startup_message(shell::App& app, const std::string& title, const std::string& message);

// What start-up hands the watchdog: ANALYSIS_MANAGER, and the shell's close request for a
// window, made only while the window still shows the silent run's route.
app_manager::WatchdogOptions watchdog_options();

// A later start of the program handed over to this one: bring back the window `main` if any.
void on_second_instance(shell::App& app, const std::vector<std::string>& argv,
                        const std::string& cwd);

// Focus of `main` sends usageSituation; closing `main` hides it; the last window destroyed
// shuts the application manager down.
shell::CloseAction handle_window_event(shell::App& app, const shell::WindowEvent& event);

}  // namespace tw
