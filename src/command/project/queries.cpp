// Project queries, update and delete.
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "command/project/project.h"
#include "entities/project_ignore_rule.h"
#include "util/env_util.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw::command::project {
namespace {

namespace fs = std::filesystem;
namespace ent = tw::entities;

constexpr const char* kLogTarget = "twinscope::command::project";

Json projects_json(const std::vector<ent::Project>& projects) {
    Json out = Json::array();
    for (const auto& p : projects) out.push_back(p.to_json());
    return out;
}

// Why `folder` is not the deleted project's alone: a remaining project has the same cache
// folder, or the remaining projects cannot be read (nothing is removed on a guess).
std::optional<std::string> shared_with(const db::DbPool& pool, const fs::path& cache_dir,
                                       const fs::path& folder,
                                       const ProjectCacheDirFn& project_cache_dir) {
    auto remaining = ent::project::get_all(pool);
    if (!remaining) return "the remaining projects cannot be read: " + remaining.error().message();
    for (const auto& p : *remaining) {
        auto theirs = project_cache_dir(cache_dir, fs::path(p.directory_path));
        if (theirs && *theirs == folder) return fmt::format("project {} uses it as well", p.id);
    }
    return std::nullopt;
}

}  // namespace

Result<Json> get_projects(const db::DbPool& pool) {
    auto all = ent::project::get_all(pool);
    if (!all.ok()) return std::move(all).error();
    return projects_json(*all);
}

Result<Json> get_project(const db::DbPool& pool, int64_t id) {
    auto p = ent::project::get_one(pool, id);
    if (!p.ok()) return std::move(p).error();
    return p->to_json();
}

Result<Json> update_project(const db::DbPool& pool, int64_t id, const std::string& name,
                            ProjectEncodingEnum encoding,
                            const std::vector<std::string>& ignore_rules,
                            const std::string& languages) {
    // The run hands the languages to the engine through the environment.
    TW_TRY(refuse_nul_field("languages", languages));
    // One transaction: a failure part-way must not leave the project without its old rules.
    auto run = [&]() -> Result<ent::Project> {
        TW_ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(pool));
        TW_TRY(ent::project::update(tx, id, name, encoding, languages));
        TW_ASSIGN_OR_RETURN(auto project, ent::project::get_one(tx, id));
        TW_TRY(ent::project_ignore_rule::delete_by_project_id(tx, id));
        for (const auto& rule : ignore_rules) {
            TW_TRY(ent::project_ignore_rule::create(tx, id, rule));
        }
        TW_TRY(tx.commit());
        return project;
    };
    auto project = run();
    if (!project.ok()) return std::move(project).error();
    return project->to_json();
}

Result<Json> delete_project(const db::DbPool& pool, int64_t id,
                            const ProjectCacheDirFn& project_cache_dir) {
    // The look-up and the delete are one transaction: of concurrent deletes of one project,
    // one succeeds and the others find no row.
    auto removed = [&]() -> Result<ent::Project> {
        TW_ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(pool));
        TW_ASSIGN_OR_RETURN(auto found, ent::project::get_one(tx, id));
        TW_TRY(ent::project::delete_one(tx, id));
        TW_TRY(tx.commit());
        return found;
    };
    auto project = removed();
    if (!project.ok()) return std::move(project).error();

    auto cache_dir = get_app_cache_dir();
    if (!cache_dir) return Error("Could not get app_cache_dir");
    auto folder = project_cache_dir(*cache_dir, fs::path(project->directory_path));
    if (!folder.ok()) {
        TW_LOG_WARN(kLogTarget, "[Warning] Failed to build project cache directory path: {}",
                    folder.error().message());
        return Json(nullptr);
    }
    if (auto why = shared_with(pool, *cache_dir, *folder, project_cache_dir)) {
        TW_LOG_WARN(kLogTarget, "[Warning] Kept project cache directory {}: {}",
                    quoted_path_text(folder->native()), *why);
        return Json(nullptr);
    }
    std::error_code ec;
    if (fs::symlink_status(*folder, ec).type() != fs::file_type::not_found) {
        if (auto removed = remove_entry(*folder); !removed) {
            TW_LOG_WARN(kLogTarget, "[Warning] Failed to delete project cache directory: {}",
                        removed.error().message());
        }
    }
    return Json(nullptr);
}

}  // namespace tw::command::project
