// Project registration: target checks, the snapshot folder of copied projects, the inserts.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "command/project/project.h"

#include "entities/project_ignore_rule.h"
#include "util/app_dirs.h"
#include "util/env_util.h"
#include "util/git_util.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/path_util.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw::command::project {
namespace {

namespace fs = std::filesystem;
namespace ent = tw::entities;

constexpr const char* kLogTarget = "twinscope::command::project";

Error registration_error(ProjectRegistrationError e) {
    return Error(display_text(e));
}

Status target_check(const RegisterProjectRequest& r, const std::string& target_path) {
    if (r.target_type == ProjectTargetTypeEnum::RemoteNotGit) {
        return check_remote_target_dir(r.ssh_host_address, r.ssh_port, r.ssh_username,
                                       r.ssh_auth_method, r.ssh_password, r.ssh_private_key,
                                       r.ssh_private_key_password, target_path);
    }
    TW_ASSIGN_OR_RETURN(bool empty, check_local_target_dir(target_path));
    if (empty) return registration_error(ProjectRegistrationError::EmptyDirectoryError);
    return {};
}

// Names, empties or creates the snapshot folder of a copied project; returns its path text.
Result<std::string> prepare_snapshot_folder(const std::string& target_path) {
    auto cache_dir = get_app_cache_dir();
    if (!cache_dir) return Error("failed to get app_cache_dir");
    TW_ASSIGN_OR_RETURN(std::string name, snapshot_folder_name(target_path));
    const fs::path folder = *cache_dir / "local-git" / name;
    const std::string text = folder.string();

    std::error_code ec;
    auto st = fs::symlink_status(folder, ec);
    if (fs::exists(st)) {
        const bool dir = st.type() == fs::file_type::directory;
        TW_TRY(remove_entry(folder).context(
            (dir ? "failed to remove_dir_all " : "failed to remove_file ") +
            quoted_path_text(text)));
    }
    // The snapshot is the program's own: private whatever the umask.
    if (int err = make_store_folder(folder))
        return Error(os_error_text(err))
            .context("failed to create_dir_all " + quoted_path_text(text));
    return text;
}

Status refuse_registered_path(db::Executor ex, const std::string& target_path) {
    TW_ASSIGN_OR_RETURN(auto existing,
                        ent::project::get_by_original_directory_path(ex, target_path));
    if (existing) return registration_error(ProjectRegistrationError::DirectoryInUseError);
    return {};
}

Result<std::string> folder_to_analyse(const RegisterProjectRequest& r,
                                      const std::string& target_path) {
    if (r.target_type == ProjectTargetTypeEnum::Git) {
        if (!git_util::open_bare(target_path)) {
            return registration_error(ProjectRegistrationError::NotGitManagedError);
        }
        return target_path;
    }
    return prepare_snapshot_folder(target_path);
}

}  // namespace

const char* display_text(ProjectRegistrationError e) {
    switch (e) {
        case ProjectRegistrationError::ReadDirectoryError:
            return "Failed to read directory";
        case ProjectRegistrationError::EmptyDirectoryError:
            return "Directory is empty";
        case ProjectRegistrationError::InsertionError:
            return "Failed to register project";
        case ProjectRegistrationError::DirectoryInUseError:
            return "Directory path is already in use";
        case ProjectRegistrationError::NotGitManagedError:
            return "Project is not git managed";
        case ProjectRegistrationError::Unknown:
            return "Unknown data store error";
    }
    return "Unknown data store error";
}

Status refuse_nul_field(std::string_view field, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return {};
    return Error(fmt::format("{} holds a NUL byte", field));
}

Result<bool> check_local_target_dir(const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
        return Error(os_error_text(ec))
            .context(display_text(ProjectRegistrationError::ReadDirectoryError));
    }
    // An entry that reports an error still counts: only "is there anything" matters.
    return it == fs::directory_iterator();
}

namespace {

// Inserts the project and its ignore rules in one write transaction that checks the path again:
// two registrations of one path cannot both pass, and a failure leaves no half-registered
// project behind.
Result<int64_t> insert_project(const db::DbPool& pool, RegisterProjectRequest& r,
                               const std::string& target_path, std::string directory_path,
                               const ReplaceFn* replace) {
    TW_ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(pool));
    if (replace) TW_TRY((*replace)(tx));
    TW_TRY(refuse_registered_path(tx, target_path));

    ent::NewProject p;
    p.name = std::move(r.name);
    p.original_directory_path = target_path;
    p.directory_path = std::move(directory_path);
    p.encoding = r.encoding;
    p.languages = std::move(r.languages);
    p.target_type = r.target_type;
    p.ssh_host_address = std::move(r.ssh_host_address);
    p.ssh_port = r.ssh_port;
    p.ssh_username = std::move(r.ssh_username);
    p.ssh_auth_method = r.ssh_auth_method;
    p.ssh_password = std::move(r.ssh_password);
    p.ssh_private_key = std::move(r.ssh_private_key);
    p.ssh_private_key_password = std::move(r.ssh_private_key_password);
    TW_ASSIGN_OR_RETURN(int64_t id,
                        ent::project::create(tx, p).context("failed to project::create"));

    for (const auto& rule : r.ignore_rules) {
        TW_TRY(ent::project_ignore_rule::create(tx, id, rule)
                   .context("failed to project_ignore_rule::create"));
    }
    TW_TRY(tx.commit().context("failed to commit the project registration"));
    return id;
}

Result<int64_t> register_new_project(const db::DbPool& pool, RegisterProjectRequest r,
                                     const ReplaceFn* replace) {
    // The path as received: the duplicate check compares it as text and the snapshot folder's
    // name hashes its bytes, so "x" and "x/" are two projects with two snapshot folders.
    const std::string target_path = r.target_type == ProjectTargetTypeEnum::RemoteNotGit
                                        ? r.ssh_remote_dir_path
                                        : r.original_directory_path;
    // A NUL would cut the path where the system reads it: the snapshot folder of "x/..\0" would
    // be the cache folder itself, emptied below.
    TW_TRY(refuse_nul(target_path));
    TW_TRY(refuse_nul(r.ssh_private_key));
    // The run hands these to the engine and the SSH library, which read them up to a NUL.
    const std::pair<const char*, const std::string*> texts[] = {
        {"languages", &r.languages},
        {"sshHostAddress", &r.ssh_host_address},
        {"sshUsername", &r.ssh_username},
        {"sshPassword", &r.ssh_password},
        {"sshPrivateKeyPassword", &r.ssh_private_key_password},
    };
    for (const auto& [field, text] : texts) TW_TRY(refuse_nul_field(field, *text));
    TW_TRY(target_check(r, target_path));

    if (!replace) TW_TRY(refuse_registered_path(pool, target_path));
    TW_ASSIGN_OR_RETURN(std::string directory_path, folder_to_analyse(r, target_path));
    // The folder work stays outside the transaction, so emptying a large leftover folder holds
    // no database lock.
    auto id = insert_project(pool, r, target_path, directory_path, replace);
    // Nothing of a failed registration is left: the snapshot folder made for it goes too, unless
    // a registration of the same path won meanwhile and the folder is now that project's.
    if (!id.ok() && r.target_type != ProjectTargetTypeEnum::Git &&
        id.error().message() != display_text(ProjectRegistrationError::DirectoryInUseError)) {
        if (auto removed = remove_entry(directory_path); !removed)
            TW_LOG_WARN(kLogTarget, "failed to remove the snapshot folder {}: {}",
                        quoted_path_text(directory_path), removed.error().message());
    }
    return id;
}

}  // namespace

Result<int64_t> register_project_impl(const db::DbPool& pool, RegisterProjectRequest request) {
    return register_new_project(pool, std::move(request), nullptr);
}

Result<int64_t> register_project_replacing(const db::DbPool& pool, RegisterProjectRequest request,
                                           const ReplaceFn& replace) {
    return register_new_project(pool, std::move(request), &replace);
}

Result<Json> register_project(const db::DbPool& pool, RegisterProjectRequest request) {
    auto id = register_project_impl(pool, std::move(request));
    if (id.ok()) return Json(*id);
    TW_LOG_ERROR(kLogTarget, "failed to register_project_impl. {}", id.error().long_form());
    return std::move(id).error();
}

}  // namespace tw::command::project
