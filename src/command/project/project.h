// The project commands: registration (with the checks of a local or remote target), the
// queries, update and delete of projects, and the commands on single ignore rules.
//
// Each command body takes the database pool and its decoded arguments and returns the reply
// value as JSON, or an Error. The dispatcher turns the error into the reply text: "[Error] " +
// its message for most commands, its message alone for register_project_ignore_rule (which
// composes its own texts), "failed to register_project_impl. " + its long form for
// register_project.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_pool.h"
#include "entities/project.h"
#include "util/json_util.h"
#include "util/result.h"
#include "util/snapshot_dir.h"
#include "util/ssh_session.h"

namespace tw::command::project {

using entities::ProjectEncodingEnum;
using entities::ProjectSshAuthMethodEnum;
using entities::ProjectTargetTypeEnum;

// ---- registration

// What the registration page sends (every field, whatever the target type).
struct RegisterProjectRequest {
    std::string name;
    ProjectTargetTypeEnum target_type = ProjectTargetTypeEnum::Git;
    std::string ssh_host_address;
    uint32_t ssh_port = 22;
    std::string ssh_username;
    ProjectSshAuthMethodEnum ssh_auth_method = ProjectSshAuthMethodEnum::Password;
    std::string ssh_password;
    std::string ssh_private_key;  // path of a private-key file
    std::string ssh_private_key_password;
    std::string ssh_remote_dir_path;      // the target path of RemoteNotGit
    std::string original_directory_path;  // the target path of Git and NotGit
    ProjectEncodingEnum encoding = ProjectEncodingEnum::Utf8;
    std::vector<std::string> ignore_rules;
    std::string languages;  // codes joined by ","
};

// The registration checks' own failures; they travel as the display text inside an Error.
enum class ProjectRegistrationError {
    ReadDirectoryError,
    EmptyDirectoryError,
    InsertionError,
    DirectoryInUseError,
    NotGitManagedError,
    Unknown,
};
const char* display_text(ProjectRegistrationError e);

// Checks the target, refuses a path already registered, prepares the snapshot folder of a copied
// project (emptied when it exists), then inserts the project and its ignore rules in one
// transaction. Returns the new project's id.
Result<int64_t> register_project_impl(const db::DbPool& pool, RegisterProjectRequest request);

// As register_project_impl, but `replace` runs first inside the registration's write
// transaction (the command-line mode deletes every project there), so that the projects it
// removes come back when the registration fails. The check for a registered path looks only at
// what that transaction sees.
using ReplaceFn = std::function<Status(db::Transaction&)>;
Result<int64_t> register_project_replacing(const db::DbPool& pool, RegisterProjectRequest request,
                                           const ReplaceFn& replace);

// Refuses a text that later becomes an argument or an environment value (where a NUL would cut
// it) when it holds a NUL byte: "<field> holds a NUL byte". The text itself is not shown: it may
// be a secret.
Status refuse_nul_field(std::string_view field, std::string_view text);

// Body of `register_project`: the id as a JSON number, or the error of register_project_impl,
// logged at error level as "failed to register_project_impl. " + its long form.
Result<Json> register_project(const db::DbPool& pool, RegisterProjectRequest request);

// True when the folder lists no entry; "Failed to read directory" over the OS error when it
// cannot be listed.
Result<bool> check_local_target_dir(const std::string& path);

// Logs in over SSH (host key checked against known_hosts first) and checks that the remote
// folder exists and is a directory. Keeps nothing open.
Status check_remote_target_dir(const std::string& host, uint32_t port, const std::string& user,
                               ProjectSshAuthMethodEnum method, const std::string& password,
                               const std::string& private_key_path, const std::string& passphrase,
                               const std::string& remote_dir_path,
                               std::chrono::milliseconds timeout = ssh::kTimeout);

// The snapshot folder name of a target path (its home is util/snapshot_dir.h).
using snapshot_dir::snapshot_folder_name;

// ---- queries, update, delete

// Every project, as a JSON array.
Result<Json> get_projects(const db::DbPool& pool);
Result<Json> get_project(const db::DbPool& pool, int64_t id);
// Changes name, encoding and languages and replaces the ignore rules, all in one transaction;
// replies with the project as read after the change.
Result<Json> update_project(const db::DbPool& pool, int64_t id, const std::string& name,
                            ProjectEncodingEnum encoding,
                            const std::vector<std::string>& ignore_rules,
                            const std::string& languages);

// The cache folder of a project from the application cache directory and its directory_path
// (the analysis run's get_project_cache_dir).
using ProjectCacheDirFn = std::function<Result<std::filesystem::path>(
    const std::filesystem::path& app_cache_dir, const std::filesystem::path& directory_path)>;

// Deletes the project (its rows in other tables go by cascade), then its cache folder, unless a
// remaining project has the same one (a database of an earlier version may hold one folder
// spelled two ways); a link in its place goes, never what it points at. A cache folder that
// cannot be named, is kept or cannot be removed is logged as a warning. Replies null. Fails with
// "Could not get app_cache_dir" (after the delete) when there is no application cache directory.
Result<Json> delete_project(const db::DbPool& pool, int64_t id,
                            const ProjectCacheDirFn& project_cache_dir);

// ---- ignore rules

// The project's rules, newest first.
Result<Json> get_project_ignore_rules(const db::DbPool& pool, int64_t project_id);
// Adds one rule unless the project has exactly that path; replies the new rule's id. Its errors
// are whole reply texts: "The project ignore rule already exists" or "[Error] " + the database's.
Result<Json> register_project_ignore_rule(const db::DbPool& pool, int64_t project_id,
                                          const std::string& path);
// Deletes the listed rules, of whatever project; replies null.
Result<Json> delete_project_ignore_rule(const db::DbPool& pool, const std::vector<int64_t>& ids);

}  // namespace tw::command::project
