#include "lib/setup.h"

#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis/analysis_manager.h"
#include "analysis/analysis_window.h"
#include "analysis/run_watch.h"
#include "command/system_tray/system_tray.h"
#include "database/database.h"
#include "database/migrations.h"
#include "entities/project_analysis_history.h"
#include "events/events.h"
#include "lib/cli_analysis.h"
#include "lib/command_dispatch.h"
#include "lib/private_store.h"
#include "lib/runtime.h"
#include "menu/menu.h"
#include "project_analysis_handler/analysis_args.h"
#include "project_analysis_handler/run_project_analysis.h"
#include "shell/headless_app.h"
#include "shell/quit_signals.h"
#include "shell/single_instance.h"
#include "system_tray/system_tray.h"
#include "util/app_dirs.h"
#include "util/app_manager.h"
#include "util/cli_util.h"
#include "util/env.h"
#include "util/env_util.h"
#include "util/log.h"
#include "util/log_util.h"
#include "util/standard_output.h"
#include "util/text_util.h"
#include "util/time_util.h"

namespace tw {
namespace {

constexpr const char* kTarget = kStartupTarget;
constexpr const char* kCacheFolder = "cache folder";
constexpr const char* kCliLoopEndedText = "the analysis window was closed";
// How long a woken command-line run may take to record its failure.
constexpr std::chrono::seconds kCliWorkerGrace{30};
// What the runs in progress at a quit of window mode fail with.
constexpr const char* kQuitText = "the application was quit";
// How long a quit of window mode waits for its runs to stop: a run stops between two files of
// its copy, its staging or its import, but a write of the snapshot's index or commit is carried
// to its end. A run still going after this is cut off; what it leaves, the next run clears.
constexpr std::chrono::seconds kQuitRunsGrace{5};
// How long a finished command-line run waits for the engine page's last answer to go out.
constexpr std::chrono::seconds kAnswersGrace{2};
// How long an ending waits for the database calls under way before it closes the pool.
constexpr std::chrono::seconds kPoolCloseBound{5};
// Quit signals this close to the first are the same quit.
constexpr std::chrono::seconds kSameQuit{1};
const std::string kRule(50, '-');
constexpr std::string_view kUnwritableText =
    "the database cannot be written (read-only, or no space left); it was left as it is";

struct CliModeFlag {
    std::mutex mu;
    bool value = false;
};
CliModeFlag& cli_mode_flag() {
    static CliModeFlag flag;
    return flag;
}

// An error on one line: its texts, outermost first, joined by ": ".
std::string one_line(const Error& e) {
    std::string out;
    for (const std::string& text : e.chain()) out += (out.empty() ? "" : ": ") + text;
    return out;
}

// Why a database that failed to open or migrate is left as it is: the fault lies around the
// file, not in it, and a reset would only throw the user's data away (or there is nothing to
// reset). Nothing when the file itself is unusable, the one case a reset repairs.
std::optional<std::string> reason_to_keep(const Error& e) {
    using F = db::DbFault;
    static constexpr std::pair<F, std::string_view> kKept[] = {
        {F::Busy,
         "the database is in use by another process; it was left as it is. Close the other "
         "process and start again"},
        {F::Unwritable, kUnwritableText},
        {F::Unopenable,
         "the database file cannot be opened (its folder is missing or cannot be written); it was "
         "left as it is"},
        {F::NotRegular, "the database location is not a regular file; it was left as it is"},
        {F::DiskIo,
         "the database cannot be read or written (a disk I/O error: the disk may be full or "
         "failing); it was left as it is"},
        {F::NoCacheDir,
         "there is no application cache directory for the database: set TW_APP_CACHE_DIR or HOME"},
        {F::Other, "the database cannot be used now; it was left as it is"},
    };
    F fault = db::db_fault(e);
    for (auto [kept, reason] : kKept)
        if (fault == kept) return std::string(reason);
    return std::nullopt;
}

// A failure that leaves the database as it is: the reason, then the database it concerns.
Error kept_failure(Error failure, const std::string& reason) {
    if (auto location = db::get_database_path())
        failure.context("while opening the database " + db::shown_location(*location));
    return std::move(failure.context(reason));
}

std::string optional_path(const std::optional<std::filesystem::path>& p) {
    return p ? "Some(" + quoted_path_text(p->native()) + ")" : "None";
}

// Asks for the cache directory anew: the `.env` file of the old one may have moved it, and the
// database and everything after this follow the new one.
void log_directories(const AppDirs& dirs) {
    TW_LOG_INFO(kTarget, "{} version:{}", kProductName, TWINSCOPE_VERSION);
    TW_LOG_INFO(kTarget, "setup_app started");
    TW_LOG_INFO(kTarget, "{}", kRule);
    TW_LOG_INFO(kTarget, "AppLogDir:{}", optional_path(dirs.log_dir));
    TW_LOG_INFO(kTarget, "AppConfig:{}", optional_path(dirs.config_dir));
    TW_LOG_INFO(kTarget, "AppDataDir:{}", optional_path(dirs.data_dir));
    TW_LOG_INFO(kTarget, "AppCacheDir:{}", optional_path(get_app_cache_dir()));
    TW_LOG_INFO(kTarget, "AppLocalDataDir:{}", optional_path(dirs.local_data_dir));
    TW_LOG_INFO(kTarget, "ResourceDir:{}", optional_path(dirs.resource_dir));
    TW_LOG_INFO(kTarget, "{}", kRule);
}

// The line a failed start ends with on standard error, as main_entry writes it.
void say_failed_start(const std::string& message) {
    standard_error::write(fmt::format("error while running the application: {}\n", message));
}

// Un-minimize, show and focus, each tried even when an earlier step failed.
void bring_back_main(shell::App& app) {
    struct Step {
        Status (shell::App::*act)(const std::string&);
        const char* failure;
    };
    static const Step steps[] = {{&shell::App::unminimize, "failed to un-minimize: "},
                                 {&shell::App::show, "failed to show: "},
                                 {&shell::App::set_focus, "failed to set focus: "}};
    for (const Step& step : steps)
        if (auto done = (app.*step.act)(kMainWindow); !done)
            TW_LOG_ERROR(kTarget, "{}{}", step.failure, done.error().message());
}

// show_startup_message with the mode setup_db was given.
void show_message(shell::App& app, bool cli, const std::string& title, const std::string& message) {
    if (cli) {
        TW_LOG_INFO(kTarget, "title:{} message:{}", title, message);
        return;
    }
    app.dialogs().message(title, message);
}

// The pool on the database file, once the file's claim (when one is given) holds it: on that
// file only. Every ending of the process closes it: the last connection's close writes the log
// back into the file and removes it, so that the file alone holds the store. A call still
// running past the bound keeps its connection; the log then stays, the file's own, and the next
// start applies it.
Result<db::DbPool> open_pool(shell::App& app, const SetupDbOptions& options) {
    db::PoolOptions pool = options.pool;
    if (options.claim) {
        TW_ASSIGN_OR_RETURN(pool.held_file, options.claim());
    }
    TW_ASSIGN_OR_RETURN(db::DbPool opened, db::create_sqlite_pool(pool));
    app.at_exit([opened] {
        if (!opened.close_within(kPoolCloseBound))
            TW_LOG_WARN(kTarget,
                        "a database call was still running {} s after the ending began; the "
                        "database's log stays beside it and the next start applies it",
                        kPoolCloseBound.count());
    });
    return opened;
}

// Rows left "analyzing" belong to runs that a previous process did not finish (one process per
// database, so none of them runs now): they are deleted.
Result<db::DbPool> reset_interrupted_runs(db::DbPool pool) {
    auto deleted =
        entities::project_analysis_history::delete_by_status(pool, entities::kStatusAnalyzing);
    if (!deleted) {
        TW_LOG_ERROR(kTarget, "failed to reset analying histories.");
        Error failure("[Error] " + one_line(deleted.error()));
        // The first write of start-up: a lock or a read-only file shows here first.
        if (auto keep = reason_to_keep(deleted.error()))
            return kept_failure(std::move(failure), *keep);
        return failure;
    }
    return pool;
}

std::string manual_delete_text(const Error& cause) {
    std::string p = "twinscope.sqlite3";
    if (auto path = db::get_database_path(); path)
        p = db::shown_location(*path);
    else
        TW_LOG_ERROR(kTarget, "failed to get_database_path {}", one_line(path.error()));
    return fmt::format(
        "Failed to Initialize DB. Please try to delete DB files {0} {0}-wal {0}-shm {0}-* "
        "manually. Quit Application. error:{1}",
        p, one_line(cause));
}

// The database is broken (it cannot be opened as one, or a migration failed): after the user's
// yes, or at once in command-line mode, delete it and build a new one.
Result<db::DbPool> reset_database(shell::App& app, bool cli, const db::DbPool* broken,
                                  const Error& cause, const SetupDbOptions& options) {
    if (!cli && !app.dialogs().ask("Error",
                                   "An unexpected error occurred during DB migration. "
                                   "Initialize the DB?")) {
        show_message(app, cli, "Message", "Quit application");
        if (broken) broken->close();
        return Error("failed to run migrations. " + one_line(cause));
    }
    show_message(app, cli, "Message", "Initialize the DB. please wait a moment");
    if (auto dropped = db::drop_database(broken, options.reset_settle); !dropped) {
        std::string text = manual_delete_text(dropped.error());
        TW_LOG_ERROR(kTarget, "{}", text);
        show_message(app, cli, "Message", text);
        return Error(text);
    }
    show_message(app, cli, "Message", "Successfully dropped the DB. Run the DB migration now");
    auto pool = open_pool(app, options);
    if (!pool) {
        TW_LOG_ERROR(kTarget, "failed to create_sqlite_pool.  {}", one_line(pool.error()));
        show_message(app, cli, "Message", "Failed to create_sqlite_pool. Quit application.");
        return Error("[Error] " + one_line(pool.error()));
    }
    if (auto migrated = db::run_migrations(*pool); !migrated) {
        TW_LOG_ERROR(kTarget, "failed to run migrations.  {}", one_line(migrated.error()));
        show_message(app, cli, "Message", "Failed to run migrations. Quit application.");
        return Error("[Error] " + one_line(migrated.error()));
    }
    show_message(app, cli, "Message", "DB was successfully initialized");
    return std::move(pool).value();
}

// Starts the page bridge of an application whose pages are reached over it; logs its path.
Status start_page_bridge(shell::App& app) {
    auto* headless = dynamic_cast<shell::HeadlessApp*>(&app);
    if (!headless) return {};
    return headless->start_bridge({}).context("failed to start the page bridge");
}

Status create_main_window(shell::App& app, const std::vector<std::string>& argv) {
    bool visible = true;
    for (const std::string& arg : argv)
        if (arg == cli_util::kAutostart) visible = false;
    shell::WindowOptions options;
    options.label = kMainWindow;
    options.route = kIndexPage;
    options.width = 1600;
    options.height = 900;
    options.visible = visible;
    TW_TRY(app.create_window(options));
    TW_TRY(app.set_title(kMainWindow, main_window_title()));
    TW_LOG_INFO(kTarget, "main window created {}", visible ? "shown" : "hidden (--autostart)");
    return {};
}

// Hands the command line's analysis to its worker, with the pool start-up has just made
// available.
void start_cli_analysis(const std::shared_ptr<shell::App>& app, cli_util::CliSubcommand sub) {
    std::shared_ptr<db::DbPool> pool = app->state().get<db::DbPool>();
    auto exit_process = [app](int code) {
        app->settle(kAnswersGrace);
        app->exit(code);
    };
    cli_util::run_cli_analysis(
        exit_process, std::move(sub), [app, pool](const cli_util::CliAnalysisArgs& args) {
            return lib::exec_analysis_impl(*pool, app, args,
                                           project_analysis_handler::run_project_analysis);
        });
}

// In command-line mode only the worker decides the exit code. The event loop can end under it
// (the analysis window closed by a page or the watchdog, or a quit) while its run still waits
// for an engine that is gone: wake that run so that it fails and says so, and never end with 0
// for a run that has not succeeded.
int cli_exit_code_after_loop() {
    if (auto code = cli_util::await_cli_exit_code(std::chrono::milliseconds(0))) return *code;
    TW_LOG_ERROR(kTarget, "the window event loop ended while the command-line analysis runs");
    analysis::analysis_manager().end_all_runs(kCliLoopEndedText);
    return cli_util::await_cli_exit_code(kCliWorkerGrace).value_or(1);
}

// Window mode's runs end with the event loop, as a command-line run does: each one stops at its
// next step and records its failure, rather than being cut off by the exit in the middle of a
// snapshot write (which would leave the repository locked) or of its import.
void end_window_runs() {
    auto& runs = analysis::analysis_manager();
    runs.end_all_runs(kQuitText);
    if (!runs.wait_for_runs(kQuitRunsGrace))
        TW_LOG_WARN(kTarget, "an analysis run was still in progress when the application quit");
}

// One running copy per cache folder: the runtime folder of the single-instance lock may differ
// between two starts that share the data and the bridge socket. Asked for anew, after the cache
// folder's `.env` file, so it is the one the database will use.
Status claim_cache_dir(shell::App& app, const std::vector<std::string>& argv,
                       shell::SingleInstance* instance) {
    if (!instance) return {};
    auto cache_dir = get_app_cache_dir(app.dirs());
    if (!cache_dir) return {};
    std::error_code ec;
    shell::StartRequest self{argv, std::filesystem::current_path(ec).string()};
    TW_ASSIGN_OR_RETURN(bool first, instance->hold_lock(*cache_dir / "twinscope.lock", self));
    if (!first) app.exit(shell::second_copy_exit_code(cli_util::cli_mode_requested(argv)));
    return {};
}

// A command-line run replaces the projects of the store it opens: when TW_APP_CACHE_DIR cannot
// be made it ends (after the banner) instead of falling back to the default cache folder, whose
// store is window mode's.
Status refuse_cache_dir_fallback(bool cli_run) {
    if (!cli_run) return {};
    auto configured = configured_app_cache_dir();
    if (configured) return {};
    set_cli_mode();
    return std::move(configured).error();
}

// One running copy per database file too, whatever path names it: DATABASE_URL may lead copies
// with other cache and runtime folders to one file, through a link or a hard link as well. The
// lock lies on the file itself and is taken before anything opens it as a database (the first
// copy's rows stay untouched); "<real path>.lock" beside it names this copy's socket, so that a
// later start through any symbolic link is handed over. A reset replaces the file: the claim is
// made again on the new one. The pool opens only the file claimed.
class DatabaseClaim {
  public:
    DatabaseClaim(shell::App& app, shell::SingleInstance* instance, shell::StartRequest self,
                  bool cli)
        : app_(app), instance_(instance), self_(std::move(self)), cli_(cli) {}

    Result<std::optional<db::HeldFile>> claim() {
        if (!instance_) return std::optional<db::HeldFile>();
        TW_ASSIGN_OR_RETURN(std::optional<db::DatabaseFile> file, db::open_database_file());
        if (!file) return std::optional<db::HeldFile>();
        auto held = claim_file(*file);
        if (!held) {
            // A refused start leaves behind nothing it made.
            db::discard_new_database(*file);
            return held;
        }
        held_ = std::move(file);
        return held;
    }

  private:
    // What refuses the file as a database, before its lock is taken; none for a file of its own.
    std::optional<Error> refusal(const db::DatabaseFile& file) const {
        // The database's paths may hold the password of its URL.
        auto shown = [&](const std::filesystem::path& p) { return file.shown(p); };
        // A reset would delete it, and this copy's lock with it.
        if (instance_->holds_lock_on(file.fd.get()))
            return Error(fmt::format("{} is a lock file of this running copy, not a database",
                                     shown(file.real_path)));
        // Another copy's lock note or single-instance lock: SQLite never takes such a lock on a
        // database, and a reset would delete it under the copy that holds it. A file that holds a
        // database is one whoever locks it (a backup script's flock).
        if (!file.holds_database) {
            if (::flock(file.fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                return Error(
                    fmt::format("{} is a lock file held by another process, not a database",
                                shown(file.real_path)));
            ::flock(file.fd.get(), LOCK_UN);
        }
        // Likewise the settings file with the secret key, and the log.
        if (auto own = own_file_at(file.fd.get()))
            return Error(
                fmt::format("{} is the program's {}, not a database", shown(file.real_path), *own));
        return std::nullopt;
    }

    Result<std::optional<db::HeldFile>> claim_file(const db::DatabaseFile& file) {
        if (auto refused = refusal(file)) return std::move(*refused);
        auto shown = [&](const std::filesystem::path& p) { return file.shown(p); };
        TW_ASSIGN_OR_RETURN(bool first, db::lock_database_file(file.fd.get()));
        std::filesystem::path note = file.real_path;
        note += ".lock";
        if (!first) {
            TW_TRY(instance_->hand_over_to_holder(file.real_path, note, self_, shown));
            app_.exit(shell::second_copy_exit_code(cli_));
        }
        // Held alone now: what lies beside it under SQLite's names is judged before SQLite
        // opens it, and a log or shared memory of another file is set aside, never applied.
        TW_ASSIGN_OR_RETURN(auto set_aside,
                            db::set_aside_foreign_companions(file.real_path, file.fd.get(), shown));
        for (const db::SetAside& aside : set_aside)
            TW_LOG_WARN(kTarget,
                        "{} was left beside {} by another database file (one moved away or "
                        "replaced); it was set aside as {} and the file is opened as it is",
                        shown(aside.from), shown(file.real_path), shown(aside.to));
        std::optional<db::HeldFile> held = file.held();
        // Kept by value: the owner outlives this file.
        held->owner = std::make_shared<db::WalOwner>(
            file.real_path, file.id,
            [real = file.real_path, location = file.location](const std::filesystem::path& p) {
                return db::shown_resolved_path(p, real, location);
            });
        if (note == noted_) return held;
        auto noted = instance_->hold_lock(note, self_, shown);
        if (!noted) {
            // Another user's note must not stand for this copy: the start ends.
            if (noted.error().code() == shell::kUntrustedLockNote) return std::move(noted).error();
            // The lock on the file is what keeps a second copy out; without this note a later
            // start is still refused, only not handed over.
            TW_LOG_WARN(kTarget, "{}", noted.error().message());
        } else if (!*noted) {
            app_.exit(shell::second_copy_exit_code(cli_));
        } else {
            noted_ = note;
        }
        return held;
    }

    // What the file open at `fd` is when it is one of the program's own files.
    std::optional<std::string> own_file_at(int fd) const {
        struct stat held {};
        if (::fstat(fd, &held) != 0) return std::nullopt;
        std::vector<std::pair<std::filesystem::path, std::string>> own;
        if (auto cache = get_app_cache_dir(app_.dirs()))
            own.emplace_back(*cache / ".env", "settings file");
        if (auto logs = app_.dirs().log_dir)
            own.emplace_back(*logs / (log_util::LogHost{}.product_name + ".log"), "log file");
        for (const auto& [path, what] : own) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && st.st_dev == held.st_dev &&
                st.st_ino == held.st_ino)
                return what;
        }
        return std::nullopt;
    }

    shell::App& app_;
    shell::SingleInstance* instance_;
    shell::StartRequest self_;
    bool cli_;
    std::optional<db::DatabaseFile> held_;
    std::filesystem::path noted_;
};

}  // namespace

UtcOffset UtcOffset::from_seconds(long total) {
    long sign = total < 0 ? -1 : 1;
    long a = total < 0 ? -total : total;
    return UtcOffset{static_cast<int8_t>(sign * (a / 3600)),
                     static_cast<int8_t>(sign * (a % 3600 / 60)),
                     static_cast<int8_t>(sign * (a % 60))};
}

std::string UtcOffset::text() const {
    bool negative = hours < 0 || minutes < 0 || seconds < 0;
    return fmt::format("{}{:02}:{:02}:{:02}", negative ? '-' : '+', std::abs(hours),
                       std::abs(minutes), std::abs(seconds));
}

UtcOffset my_utc_offset() {
    static std::mutex mu;
    static std::optional<UtcOffset> value;
    std::lock_guard lock(mu);
    if (!value)
        value = UtcOffset::from_seconds(local_utc_offset_seconds(std::chrono::system_clock::now()));
    return *value;
}

bool cli_mode() {
    auto& flag = cli_mode_flag();
    std::lock_guard lock(flag.mu);
    return flag.value;
}

void set_cli_mode() {
    auto& flag = cli_mode_flag();
    std::lock_guard lock(flag.mu);
    flag.value = true;
}

std::string main_window_title() {
    return fmt::format("{} (v{})", kProductName, TWINSCOPE_VERSION);
}

void show_startup_message(shell::App& app, const std::string& title, const std::string& message) {
    show_message(app, cli_mode(), title, message);
}

Result<db::DbPool> setup_db(shell::App& app, bool cli, const SetupDbOptions& options) {
    std::optional<db::DbPool> pool;
    Error failure;
    if (auto created = open_pool(app, options); !created) {
        TW_LOG_INFO(kTarget, "failed to create_sqlite_pool. {}", one_line(created.error()));
        failure = std::move(created).error();
    } else {
        pool = std::move(created).value();
        auto migrated = db::run_migrations(*pool);
        if (migrated) return reset_interrupted_runs(*pool);
        TW_LOG_ERROR(kTarget, "failed to run migrations. {}", one_line(migrated.error()));
        failure = std::move(migrated).error();
    }
    if (auto keep = reason_to_keep(failure)) {
        if (pool) pool->close();
        return kept_failure(std::move(failure), *keep);
    }
    TW_ASSIGN_OR_RETURN(db::DbPool fresh,
                        reset_database(app, cli, pool ? &*pool : nullptr, failure, options));
    return reset_interrupted_runs(fresh);
}

app_manager::WatchdogOptions watchdog_options() {
    app_manager::WatchdogOptions options;
    options.registry = &analysis::analysis_manager_watch();
    options.close_window = [](const app_manager::AppHandle& app, const std::string& label,
                              const std::string& route) {
        using app_manager::WindowClose;
        if (!app) return WindowClose::NotFound;
        auto requested = app->close_at_route(label, route);  // a refused close is ignored
        if (!requested) return WindowClose::NotFound;
        return *requested ? WindowClose::Requested : WindowClose::ShowsOtherRoute;
    };
    return options;
}

Status setup_app(const std::shared_ptr<shell::App>& app, const std::vector<std::string>& argv,
                 shell::SingleInstance* instance) {
    const bool cli_run = cli_util::cli_analysis_requested(argv);
    // Known from the command line before anything can fail: a command-line start never ends in
    // a dialog, also when the cache folder or its lock fails it.
    if (cli_util::cli_mode_requested(argv)) set_cli_mode();
    auto cache_dir = get_app_cache_dir(app->dirs());
    TW_TRY(refuse_cache_dir_fallback(cli_run));
    if (!cache_dir) {
        standard_output::write("app_cache_dir is None.\n");
    } else {
        // Before anything there is read: another user's settings would be taken with priority.
        TW_TRY(refuse_another_users_folder(*cache_dir, kCacheFolder));
        load_env_override(*cache_dir / ".env");
    }
    // Before the first file in it is opened (the cache folder's lock): a new home has none.
    auto in_use = get_app_cache_dir(app->dirs());
    TW_TRY(refuse_cache_dir_fallback(cli_run));  // the .env file may have named another one
    if (in_use) {
        TW_TRY(create_app_cache_dir(*in_use));
        TW_TRY(refuse_another_users_folder(*in_use, kCacheFolder));
    }
    TW_TRY(claim_cache_dir(*app, argv, instance));
    UtcOffset offset = my_utc_offset();
    AppDirs dirs = app->dirs();
    // Without logging the program still works; nothing is said about it.
    (void)log_util::setup_logger(
        log_util::default_config(offset.total_seconds()),
        log_util::LogHost{dirs.log_dir, kProductName, events::log_record_sender(app)});
    log_directories(dirs);
    lib::make_store_private(dirs);
    if (instance && instance->fallback_reason())
        TW_LOG_WARN(kTarget, "{}", *instance->fallback_reason());
    for (const std::string& skipped : env_files_skipped()) TW_LOG_WARN(kTarget, "{}", skipped);

    auto matches = cli_util::get_cli_matches(argv);
    if (!matches) {
        TW_LOG_ERROR(kTarget, "{}", matches.error().debug_form());
        set_cli_mode();
        cli_util::print_cli_usage();
        app->exit(1);
    }
    if (matches->subcommand) set_cli_mode();

    TW_TRY(app_manager::setup_app_manager(app, lib::runtime().get_executor(), watchdog_options()));
    TW_TRY(analysis::create_analysis_window().context("failed to create window"));
    bool cli = cli_mode();
    std::error_code ec;
    auto claim = std::make_shared<DatabaseClaim>(
        *app, instance, shell::StartRequest{argv, std::filesystem::current_path(ec).string()}, cli);
    app->state().manage(claim);  // the lock lasts as long as the process
    SetupDbOptions options;
    options.claim = [claim] { return claim->claim(); };
    TW_ASSIGN_OR_RETURN(db::DbPool pool,
                        std::move(setup_db(*app, cli, options)).context("failed to setup db"));
    app->state().manage(std::make_shared<db::DbPool>(std::move(pool)));

    // Pages may attach from the moment the socket exists: the windows are there by then.
    if (matches->subcommand) {
        TW_TRY(start_page_bridge(*app));
        start_cli_analysis(app, std::move(*matches->subcommand));
        return {};
    }
    TW_TRY(create_main_window(*app, argv));
    return start_page_bridge(*app);
}

Status setup_hook(const std::shared_ptr<shell::App>& app, const std::vector<std::string>& argv,
                  shell::SingleInstance* instance) {
    auto done = setup_app(app, argv, instance);
    if (done) return {};
    std::string debug = done.error().debug_form();
    TW_LOG_ERROR(kTarget, "{}", debug);
    std::string message = "Application startup failed. " + debug;
    if (cli_mode()) {
        // Before logging starts (or in a start that runs without it) the record reaches nobody.
        if (!log::enabled(log::Level::Error, kTarget)) say_failed_start(message);
        app->exit(1);
    }
    app->dialogs().message("Error", message);
    return Error(message);
}

void on_second_instance(shell::App& app, const std::vector<std::string>& argv,
                        const std::string& cwd) {
    std::string args;
    for (const std::string& a : argv) args += (args.empty() ? "" : ", ") + quoted_text(a);
    TW_LOG_INFO(kTarget, "{}, [{}], {}", kProductName, args, cwd);
    if (!app.window(kMainWindow)) return;  // command-line mode has no main window
    bring_back_main(app);
}

shell::CloseAction handle_window_event(shell::App& app, const shell::WindowEvent& event) {
    using K = shell::WindowEventKind;
    bool is_main = event.label == kMainWindow;
    if (event.kind == K::Focused && is_main) {
        TW_LOG_INFO(kTarget, "focused");
        auto sent = app.emit_to(kMainWindow, events::kUsageSituation,
                                events::to_json(events::PageNamePayload{"l"}));
        if (!sent) TW_LOG_ERROR(kTarget, "failed to emit message. {}", sent.error().message());
    } else if (event.kind == K::CloseRequested && is_main) {
        // Closing the main window only hides it; the tray brings it back.
        auto hidden = app.hide(kMainWindow);
        if (hidden) return shell::CloseAction::Prevent;
        TW_LOG_ERROR(kTarget, "An error occurred while hiding the window. {}",
                     hidden.error().message());
    } else if (event.kind == K::Destroyed) {
        size_t left = app.window_count();
        TW_LOG_INFO(kTarget, "windows.len(): {}", left);
        if (left == 0) {
            if (auto down = app_manager::shutdown_app_manager(); !down)
                TW_LOG_ERROR(kTarget, "failed to shutdown app_manager. {}",
                             down.error().debug_form());
            TW_LOG_INFO(kTarget, "WindowEvent::Destroyed handled");
        }
    }
    return shell::CloseAction::Proceed;
}

namespace {

// Registers the shell services and handlers, in start-up's order. Answers the single-instance
// guard, or null when another copy runs and has been handed this start.
Result<std::unique_ptr<shell::SingleInstance>> build_app(
    const std::shared_ptr<shell::HeadlessApp>& app, const std::vector<std::string>& argv) {
    shell::App* a = app.get();  // handlers live inside the application: no owning capture
    // Start at login launches with --autostart; the entry itself is written on request.
    std::error_code ec;
    shell::StartRequest self{argv, std::filesystem::current_path(ec).string()};
    auto on_second_start = [a](shell::StartRequest r) {
        a->post([a, r = std::move(r)] { on_second_instance(*a, r.argv, r.cwd); });
    };
    TW_ASSIGN_OR_RETURN(auto instance, shell::SingleInstance::claim(
                                           shell::default_instance_dir(), self, on_second_start,
                                           shell::fallback_instance_dir()));
    if (!instance) return instance;

    auto bar = std::make_shared<menu::MenuBar>(menu::create_menu());
    app->state().manage(bar);
    app->set_menu_handler(
        [a, bar](const shell::MenuEvent& e) { menu::on_menu_click(*a, *bar, e); });
    app->state().manage(system_tray::create_system_tray());
    app->set_tray_handler(
        [a](const shell::TrayEvent& e) { system_tray::handle_system_tray_event(*a, e); });
    app->set_window_event_handler(
        [a](const shell::WindowEvent& e) { return handle_window_event(*a, e); });
    app->set_command_handler(lib::invoke_handler);
    return instance;
}

// A quit signal quits as the menu's Quit does, once the event loop runs; before it (start-up
// still going) or at a second signal the process ends at once. Either way the socket file goes,
// and a command-line run so ended never reports success. Signals that come together (a closing
// terminal, a service manager that sends SIGHUP right after SIGTERM) are one quit: only a signal
// more than kSameQuit after the first ends the process at once.
void quit_on_signal(const std::shared_ptr<shell::HeadlessApp>& app, bool cli, int signo) {
    using Clock = std::chrono::steady_clock;
    static std::atomic<bool> quitting{false};
    static std::atomic<Clock::rep> first_at{0};
    const char* name = shell::quit_signal_name(signo);
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const bool again = quitting.exchange(true);
    if (again && Clock::duration(now - first_at.load()) < kSameQuit) {
        TW_LOG_INFO(kTarget, "{} received: already quitting", name);
        return;
    }
    if (!again) first_at = now;
    if (again || !app->loop_running()) {
        TW_LOG_INFO(kTarget, "{} received: ending now", name);
        app->exit(cli ? 1 : 0);
    }
    // The event loop writes the record as it begins the quit: this thread waits for nothing, so
    // a second signal is always heard.
    app->post([a = app.get(), name] {
        TW_LOG_INFO(kTarget, "{} received: quitting", name);
        menu::quit_application(*a);
    });
}

}  // namespace

int main_entry(std::vector<std::string> argv) {
    // A closed standard output (a terminal gone, a pipe whose reader ended) must fail the write,
    // not kill the program; page sockets are written to as well.
    std::signal(SIGPIPE, SIG_IGN);
    load_env();
    // Every run sets this variable while other threads read the environment unguarded; creating
    // it now, still single-threaded, makes those later sets replace a value in place.
    env::set_if_absent(project_analysis_handler::kExperimentalLangsVar, "");
    standard_output::write(fmt::format("utc-offset is {}\n", my_utc_offset().text()));

    auto app = shell::HeadlessApp::create();
    const bool cli = cli_util::cli_mode_requested(argv);
    if (auto watched =
            shell::watch_quit_signals([app, cli](int signo) { quit_on_signal(app, cli, signo); });
        !watched)
        standard_error::write(fmt::format("failed to watch SIGINT, SIGTERM and SIGHUP: {}\n",
                                          watched.error().message()));
    auto instance = build_app(app, argv);
    Status built;
    if (!instance) {
        built = std::move(instance).error().context("failed to claim the single instance");
    } else if (!*instance) {
        return shell::second_copy_exit_code(cli_util::cli_mode_requested(argv));
    } else {
        built = setup_hook(app, argv, instance->get());
    }
    if (!built) {
        // With its causes: a refused instance folder is named (and why) only under the claim.
        const std::string said = built.error().long_form();
        TW_LOG_ERROR(kTarget, "ERROR IN MAIN WINDOW begin =======================");
        TW_LOG_ERROR(kTarget, "{}", said);
        TW_LOG_ERROR(kTarget, "ERROR IN MAIN WINDOW end =========================");
        say_failed_start(said);
        app->exit(1);
    }
    int code = app->run();
    if (cli_mode())
        code = cli_exit_code_after_loop();
    else
        end_window_runs();
    // Tasks of the runtime may still run: end here rather than through static destructors. The
    // exit removes the socket file.
    app->exit(code);
}

}  // namespace tw
