/*
 * Fills the table of callbacks that the command dispatcher calls, binding each named command to
 * the function that does its work. installed_command_bodies() starts from an empty CommandBodies,
 * assigns the tray, file and git slots itself and passes the struct by reference through the
 * install_* helpers for the rest. A function whose parameters already fit its slot is assigned
 * directly; lambdas elsewhere drop unused inputs, reduce the window to its label, or add values
 * such as directories and the analysis runner. Nothing runs while the slots are being filled: the
 * work starts when the dispatcher calls a slot.
 */
#include "lib/command_bodies.h"

#include "command/analysis/desktop_tools.h"
#include "command/analysis/files.h"
#include "command/analysis/git_read.h"
#include "command/analysis/past_commits.h"
#include "command/analysis/remote_browse.h"
#include "command/analysis/run.h"
#include "command/duplicate_code/duplicate_code.h"
#include "command/project/project.h"
#include "command/project_analysis/project_analysis.h"
#include "command/project_analysis_history/project_analysis_history.h"
#include "command/system_tray/system_tray.h"
#include "project_analysis_handler/run_project_analysis.h"
#include "project_analysis_handler/workspace.h"
#include "shell/app.h"
#include "util/env_util.h"

namespace tw::lib {
namespace {

void install_project_bodies(CommandBodies& b) {
    namespace project = command::project;
    // Most of these parameters are Text and are matched by position alone, so swapping two of
    // them, say passphrase and remote_dir, still compiles and stores each value under the wrong
    // field. The order has to stay equal in three places: here, in the slot's type and in the
    // dispatcher's table entry.
    b.register_project = [](AppRef, Pool pool, Text name, ProjectTargetTypeEnum target_type,
                            Text host, uint32_t port, Text user, ProjectSshAuthMethodEnum method,
                            Text password, Text private_key, Text passphrase, Text remote_dir,
                            Text local_dir, ProjectEncodingEnum encoding,
                            const std::vector<std::string>& ignore_rules, Text languages) {
        project::RegisterProjectRequest r;
        r.name = name;
        r.target_type = target_type;
        r.ssh_host_address = host;
        r.ssh_port = port;
        r.ssh_username = user;
        r.ssh_auth_method = method;
        r.ssh_password = password;
        r.ssh_private_key = private_key;
        r.ssh_private_key_password = passphrase;
        r.ssh_remote_dir_path = remote_dir;
        r.original_directory_path = local_dir;
        r.encoding = encoding;
        r.ignore_rules = ignore_rules;
        r.languages = languages;
        // The Text parameters refer to the dispatcher's decoded arguments, which end with the
        // call; the request is filled from them and then moved on whole.
        return project::register_project(pool, std::move(r));
    };
    b.get_projects = project::get_projects;
    b.get_project = project::get_project;
    b.update_project = project::update_project;
    // The cache directory lookup is handed in as a function, so the link between deleting a
    // project and the analysis workspace is made here. The application is not used, yet the
    // dispatcher's entry asks for it, so a call without one is refused before this body runs.
    b.delete_project = [](AppRef, Pool pool, int64_t id) {
        return project::delete_project(pool, id, project_analysis_handler::get_project_cache_dir);
    };
    b.get_project_ignore_rules = project::get_project_ignore_rules;
    b.register_project_ignore_rule = project::register_project_ignore_rule;
    b.delete_project_ignore_rule = project::delete_project_ignore_rule;
}

// The engine's settings, life sign, log lines and endings of a run.
void install_analysis_run_bodies(CommandBodies& b) {
    namespace analysis = command::analysis;
    // Receives the analysis id and no window, so the lookup cannot depend on which page asks.
    b.wt_get_analysis_env = [](Text id) { return analysis::wt_get_analysis_env(id); };
    // The label goes along with the id, so the receiver can tell which window the sign came from;
    // wt_abort, wt_exit and wt_completion_analysis pass the same pair.
    b.wt_ping = [](Window w, Text id) { return analysis::wt_ping(w.label, id); };
    b.wt_console_log = [](Window, AppRef, Text level, Text message) {
        return analysis::wt_console_log(level, message);
    };
    b.wt_abort = [](Window w, AppRef, Text id, Text message) {
        return analysis::wt_abort(w.label, id, message);
    };
    b.wt_exit = [](Window w, AppRef, Text id, Text message) {
        return analysis::wt_exit(w.label, id, message);
    };
    b.wt_completion_analysis = [](Window w, Text id) {
        return analysis::wt_completion_analysis(w.label, id);
    };
}

// The application as the runs hold it; it lives as long as the process, so nothing owns it here.
std::shared_ptr<EventEmitter> app_events(shell::App& app) {
    // Uses the aliasing constructor with an empty owner: the pointer is non-null and tests true,
    // but its use count is 0 and its release never deletes the application. A weak_ptr made from
    // it counts as expired at once, so receivers have to keep the shared_ptr itself.
    return std::shared_ptr<EventEmitter>(std::shared_ptr<void>(), &app);
}

// Both answer when their runs end, on a thread of their own; the runs report to the page that
// asked through the events they send from its window.
void install_project_analysis_bodies(CommandBodies& b) {
    namespace pa = command::project_analysis;
    // The options arrive as optionals because the page may leave them out. They are flattened
    // here, so the run sees an omitted cntToRetro and an explicit 0 as the same 0, and an omitted
    // flag as false. If a run ever has to tell "not given" from zero, RunInputs itself must carry
    // the optional.
    b.start_project_analysis =
        [](Window w, AppRef app, Pool pool, int64_t project_id, std::optional<bool> no_check_commit,
           std::optional<uint32_t> days_to_retro, std::optional<uint32_t> cnt_to_retro,
           std::optional<uint32_t> retro_span_days, std::optional<bool> disable_one_side_mod) {
            project_analysis_handler::RunInputs r;
            r.project_id = project_id;
            r.no_check_commit = no_check_commit.value_or(false);
            r.days_to_retro = days_to_retro.value_or(0);
            r.cnt_to_retro = cnt_to_retro.value_or(0);
            r.retro_span_days = retro_span_days.value_or(0);
            r.disable_one_side_mod = disable_one_side_mod.value_or(false);
            // The engine entry point is passed as an argument, so the command layer receives the
            // runner from here. The window travels as its label, a plain string, rather than as a
            // reference to the InvokingWindow, which lives only as long as the call.
            return pa::start_project_analysis(app_events(app), w.label, pool, std::move(r),
                                              project_analysis_handler::run_project_analysis);
        };
    // No project id and no options come with this call, so choosing what to analyse and with which
    // settings is left to scheduled_project_analysis; it gets the same runner and event target as
    // a single start.
    b.scheduled_project_analysis = [](Window w, AppRef app, Pool pool) {
        return pa::scheduled_project_analysis(app_events(app), w.label, pool,
                                              project_analysis_handler::run_project_analysis);
    };
}

// Remote browsing for the registration page and the small desktop tools.
void install_desktop_tool_bodies(CommandBodies& b) {
    namespace analysis = command::analysis;
    // Builds the connection record for both SFTP commands, so they share one field order and one
    // timeout. The secret has two meanings: with is_password true it is the password, otherwise
    // the path of a private key, which the passphrase belongs to.
    auto target = [](Text host, uint32_t port, Text user, bool is_password, Text secret,
                     Text passphrase) {
        return analysis::SftpTarget{host,   port,       user,         is_password,
                                    secret, passphrase, ssh::kTimeout};
    };
    // The helper is captured by copy because the slot outlives this function; a reference to the
    // local lambda would dangle by the time a page calls the command.
    b.wt_get_sftp_realpath = [target](Text host, uint32_t port, Text user, bool is_password,
                                      Text secret, Text passphrase, Text path) {
        return analysis::wt_get_sftp_realpath(
            target(host, port, user, is_password, secret, passphrase), path);
    };
    b.wt_get_sftp_readdir = [target](Text host, uint32_t port, Text user, bool is_password,
                                     Text secret, Text passphrase, Text path) {
        return analysis::wt_get_sftp_readdir(
            target(host, port, user, is_password, secret, passphrase), path);
    };
    b.wt_get_ssh_config_hosts = analysis::wt_get_ssh_config_hosts;
    b.wt_run_vscode = [](Window, Text path, std::optional<int64_t> line_from) {
        return analysis::wt_run_vscode(path, line_from);
    };
    b.wt_get_username = analysis::wt_get_username;
    b.wt_get_inside_user_id = analysis::wt_get_inside_user_id;
    // Needs the application for its resource directory, while the cache directory comes from the
    // environment helper; both are looked up on each call, not when the slot is filled.
    b.wt_get_demo_project_path = [](AppRef app) {
        return analysis::wt_get_demo_project_path(app.dirs().resource_dir, get_app_cache_dir());
    };
    b.wt_fetch = analysis::wt_fetch;
}

// The clone and analysis-history queries, marks, comments and the day export.
void install_clone_and_history_bodies(CommandBodies& b) {
    namespace clones = command::duplicate_code;
    namespace histories = command::project_analysis_history;
    b.get_project_duplicate_code_latest = clones::get_project_duplicate_code_latest;
    b.get_duplicate_code_by_tw_id = clones::get_duplicate_code_by_tw_id;
    b.get_duplicate_code_json_by_tw_id = clones::get_duplicate_code_json_by_tw_id;
    b.get_duplicate_code_notification_history_list =
        clones::get_duplicate_code_notification_history_list;
    b.get_duplicate_code_notification_history_json_list =
        clones::get_duplicate_code_notification_history_json_list;
    b.delete_duplicate_code = clones::delete_duplicate_code;
    b.toggle_watched_duplicate_code = clones::toggle_watched_duplicate_code;
    b.toggle_confirmed_duplicate_code = clones::toggle_confirmed_duplicate_code;
    b.viewed_duplicate_code = clones::viewed_duplicate_code;
    // The comment stays optional down to the query, so no comment and an empty comment remain two
    // different inputs.
    b.upsert_duplicate_code_comment = [](Pool pool, int64_t id,
                                         const std::optional<std::string>& comment) {
        return clones::upsert_duplicate_code_comment(pool, id, comment);
    };
    b.get_project_latest_analysis_history = histories::get_project_latest_analysis_history;
    b.get_project_analyzed_analysis_history = histories::get_project_analyzed_analysis_history;
    // This slot takes a project id, whereas get_project_analysis_history_filelist_json and
    // get_project_analysis_history_log take a history id. All are int64_t, so the compiler will
    // not notice if one kind is passed for the other.
    b.get_filelist_json = histories::get_filelist_json;
    b.get_project_analysis_history_filelist_json =
        histories::get_project_analysis_history_filelist_json;
    b.get_project_analysis_histories = [](Pool pool, int64_t project_id) {
        return histories::get_project_analysis_histories(pool, project_id);
    };
    b.get_project_analysis_history_log = histories::get_project_analysis_history_log;
    b.download_day_analysis_histories = [](Pool pool, int64_t project_id, Text date,
                                           Text out_path) {
        return histories::download_day_analysis_histories(pool, project_id, date, out_path);
    };
}

}  // namespace

// One line per wired command; a later module plugs its body in here. Bodies that do not use
// the invoking window or the application take them and drop them.
CommandBodies installed_command_bodies() {
    namespace analysis = command::analysis;
    // Every slot begins empty and no compile-time check demands that it be filled; a forgotten
    // assignment shows up only when the command is called or listed.
    CommandBodies b;

    b.update_marked = command::system_tray::update_marked;
    // The file and git commands assigned in this function are synchronous in the dispatcher's
    // table, so a slow body holds up the thread that delivers the call.
    b.wt_entry_exists = analysis::wt_entry_exists;
    b.wt_is_dir = analysis::wt_is_dir;
    b.wt_read_file_as_text = [](Window, AppRef, Text fullpath, Text char_encoding,
                                bool return_empty_if_error) {
        return analysis::wt_read_file_as_text(fullpath, char_encoding, return_empty_if_error);
    };
    b.wt_read_directory_entries = [](Window, AppRef, Text fullpath) {
        return analysis::wt_read_directory_entries(fullpath);
    };
    b.wt_write_file = [](Window, AppRef, Text fullpath, Text content) {
        return analysis::wt_write_file(fullpath, content);
    };
    b.wt_create_dir = analysis::wt_create_dir;
    b.wt_remove_dir = analysis::wt_remove_dir;

    b.wt_get_head_info = analysis::wt_get_head_info;
    b.wt_read_git_entries = analysis::wt_read_git_entries;
    b.wt_read_git_file_as_text = analysis::wt_read_git_file_as_text;
    b.wt_get_commit_detail = analysis::wt_get_commit_detail;
    b.wt_get_past_commit_info_list = [](Text repo_path, uint64_t retro_span_days) {
        return analysis::wt_get_past_commit_info_list(repo_path, retro_span_days);
    };
    // The number types differ between the two history queries: days are a signed int32_t here, but
    // the span above is a uint64_t. They mirror the types the dispatcher decodes; a lambda with
    // another integer type would still fit the slot and convert silently.
    b.wt_get_past_commit_info_list_every_other = [](Text repo_path, int32_t days_to_retro,
                                                    uint64_t cnt_to_retro) {
        return analysis::wt_get_past_commit_info_list_every_other(repo_path, days_to_retro,
                                                                  cnt_to_retro);
    };
    b.wt_get_retro_condition = analysis::wt_get_retro_condition;

    // The helpers write separate slots and read none, so their order does not matter. A slot
    // assigned twice would simply keep the last body.
    install_project_bodies(b);
    install_analysis_run_bodies(b);
    install_project_analysis_bodies(b);

    install_desktop_tool_bodies(b);
    install_clone_and_history_bodies(b);
    return b;
}

}  // namespace tw::lib
