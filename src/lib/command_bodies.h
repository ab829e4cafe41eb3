// The bodies of the named commands, one slot per command. The dispatcher decodes a call's
// arguments, then calls the command's slot with the inputs the command takes (invoking window,
// application, database pool, in that order) followed by the decoded arguments in the order of
// the command table. A slot left empty answers "command {name} is not available yet".
//
// A body returns its result as JSON (null when it has none) or an error; wt_get_analysis_env
// returns its record as OrderedJson, whose member order reaches the page unchanged. How an error
// becomes the reply text is fixed per command in the table (command_table.cpp):
//   - plain:    the error's message, unchanged (every synchronous command; and the asynchronous
//               ones that compose their own texts: start_project_analysis, wt_fetch,
//               wt_completion_analysis, register_project_ignore_rule, get_filelist_json,
//               download_day_analysis_histories);
//   - prefixed: "[Error] " + the error's message (every other asynchronous command);
//   - register_project: "failed to register_project_impl. " + the error's long form.
// Bodies answering "[Error] ..." themselves for some failures use error_reply_text().
//
// To wire a command, assign its slot in installed_command_bodies() (command_bodies.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/db_pool.h"
#include "entities/project.h"
#include "util/json_util.h"
#include "util/result.h"

namespace tw::shell {
class App;
}

namespace tw::lib {

// The window whose page invoked a command.
struct InvokingWindow {
    shell::App* app = nullptr;
    std::string label;
};

// "[Error] " + the error's own message.
std::string error_reply_text(const Error& error);

template <class... Args>
using Body = std::function<Result<Json>(Args...)>;
// A body whose result is a record with a fixed member order.
template <class... Args>
using OrderedBody = std::function<Result<OrderedJson>(Args...)>;

using Text = const std::string&;
using Window = const InvokingWindow&;
using AppRef = shell::App&;
using Pool = const db::DbPool&;
using entities::ProjectEncodingEnum;
using entities::ProjectSshAuthMethodEnum;
using entities::ProjectTargetTypeEnum;

struct CommandBodies {
    // Projects and ignore rules.
    Body<AppRef, Pool, Text /*name*/, ProjectTargetTypeEnum, Text /*sshHostAddress*/,
         uint32_t /*sshPort*/, Text /*sshUsername*/, ProjectSshAuthMethodEnum, Text /*sshPassword*/,
         Text /*sshPrivateKey*/, Text /*sshPrivateKeyPassword*/, Text /*sshRemoteDirPath*/,
         Text /*originalDirectoryPath*/, ProjectEncodingEnum,
         const std::vector<std::string>& /*ignoreRules*/, Text /*languages*/>
        register_project;
    Body<Pool> get_projects;
    Body<Pool, int64_t /*id*/> get_project;
    Body<Pool, int64_t /*id*/, Text /*name*/, ProjectEncodingEnum,
         const std::vector<std::string>& /*ignoreRules*/, Text /*languages*/>
        update_project;
    Body<AppRef, Pool, int64_t /*id*/> delete_project;
    Body<Pool, int64_t /*project id*/> get_project_ignore_rules;
    Body<Pool, int64_t /*project id*/, Text /*path*/> register_project_ignore_rule;
    Body<Pool, const std::vector<int64_t>& /*ignoreRuleIds*/> delete_project_ignore_rule;

    // Tray.
    Body<AppRef> update_marked;

    // Analyses.
    Body<Window, AppRef, Pool, int64_t /*projectId*/, std::optional<bool> /*noCheckCommit*/,
         std::optional<uint32_t> /*daysToRetro*/, std::optional<uint32_t> /*cntToRetro*/,
         std::optional<uint32_t> /*retroSpanDays*/, std::optional<bool> /*disableOneSideMod*/>
        start_project_analysis;
    Body<Window, AppRef, Pool> scheduled_project_analysis;
    Body<Text /*url*/> wt_fetch;
    Body<Window, Text /*analysisId*/> wt_completion_analysis;

    // Clones and histories.
    Body<Pool, int64_t /*projectId*/> get_project_duplicate_code_latest;
    Body<Pool, Text /*twId*/> get_duplicate_code_by_tw_id;
    Body<Pool, Text /*twId*/> get_duplicate_code_json_by_tw_id;
    Body<Pool, Text /*twId*/> get_duplicate_code_notification_history_list;
    Body<Pool, const std::vector<int32_t>& /*historyIdList*/>
        get_duplicate_code_notification_history_json_list;
    Body<Pool, int64_t /*id*/> delete_duplicate_code;
    Body<Pool, int64_t /*id*/> toggle_watched_duplicate_code;
    Body<Pool, int64_t /*id*/> toggle_confirmed_duplicate_code;
    Body<Pool, int64_t /*id*/> viewed_duplicate_code;
    Body<Pool, int64_t /*id*/, const std::optional<std::string>& /*comment*/>
        upsert_duplicate_code_comment;
    Body<Pool, int64_t /*projectId*/> get_project_latest_analysis_history;
    Body<Pool, int64_t /*projectId*/> get_project_analyzed_analysis_history;
    Body<Pool, int64_t /*projectId*/> get_filelist_json;
    Body<Pool, int64_t /*projectAnalysisHistoryId*/> get_project_analysis_history_filelist_json;
    Body<Pool, int64_t /*projectId*/> get_project_analysis_histories;
    Body<Pool, int64_t /*historyId*/> get_project_analysis_history_log;
    Body<Pool, int64_t /*projectId*/, Text /*date*/, Text /*outPath*/>
        download_day_analysis_histories;

    // Host tools of the engine and the main window (answered on the event loop).
    Body<Text /*fullpath*/> wt_entry_exists;
    Body<Text /*fullpath*/> wt_is_dir;
    Body<Window, AppRef, Text /*fullpath*/, Text /*charEncoding*/, bool /*returnEmptyIfError*/>
        wt_read_file_as_text;
    Body<Window, AppRef, Text /*fullpath*/> wt_read_directory_entries;
    Body<Window, AppRef, Text /*fullpath*/, Text /*content*/> wt_write_file;
    Body<Text /*dirFullpath*/> wt_create_dir;
    Body<Text /*dirFullpath*/> wt_remove_dir;
    Body<Window, AppRef, Text /*level*/, Text /*message*/> wt_console_log;
    Body<Window, Text /*analysisId*/> wt_ping;
    Body<Window, AppRef, Text /*analysisId*/, Text /*message*/> wt_abort;
    Body<Window, AppRef, Text /*analysisId*/, Text /*message*/> wt_exit;
    OrderedBody<Text /*analysisId*/> wt_get_analysis_env;
    Body<Text /*fullpath*/> wt_get_head_info;
    Body<Text /*repoPath*/, Text /*commitHash*/, Text /*relativePath*/> wt_read_git_entries;
    Body<Text /*repoPath*/, Text /*commitHash*/, Text /*relativePath*/, Text /*charEncoding*/>
        wt_read_git_file_as_text;
    Body<Text /*repoPath*/, Text /*commitHash*/> wt_get_commit_detail;
    Body<Text /*repoPath*/, uint64_t /*retroSpanDays*/> wt_get_past_commit_info_list;
    Body<Text /*repoPath*/, int32_t /*daysToRetro*/, uint64_t /*cntToRetro*/>
        wt_get_past_commit_info_list_every_other;
    Body<Text /*repoPath*/> wt_get_retro_condition;
    Body<Window, Text /*path*/, std::optional<int64_t> /*lineFrom*/> wt_run_vscode;
    Body<Text /*host*/, uint32_t /*port*/, Text /*username*/, bool /*isPassword*/,
         Text /*passwordOrPrivateKeyPath*/, Text /*privateKeyPassword*/, Text /*path*/>
        wt_get_sftp_realpath;
    Body<Text /*host*/, uint32_t /*port*/, Text /*username*/, bool /*isPassword*/,
         Text /*passwordOrPrivateKeyPath*/, Text /*privateKeyPassword*/, Text /*path*/>
        wt_get_sftp_readdir;
    Body<> wt_get_ssh_config_hosts;
    Body<> wt_get_username;
    Body<> wt_get_inside_user_id;
    Body<AppRef> wt_get_demo_project_path;
};

// The bodies that exist in this build.
CommandBodies installed_command_bodies();

}  // namespace tw::lib
