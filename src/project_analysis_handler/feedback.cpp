/*
 * Reads what a run needs to know of its project and lays the feedback out as files in the run's
 * `in` folder. collect_project_data comes first, since its ProjectData feeds both
 * validate_target_dir and put_feedback_files. Copying works on folder identities as well as paths,
 * so that links cannot make it run forever. Missing result files and a failed copy of the previous
 * output are tolerated; other failures are returned.
 */
#include "project_analysis_handler/feedback.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include "util/app_dirs.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw::project_analysis_handler {
namespace fs = std::filesystem;
namespace {

using FolderId = std::pair<dev_t, ino_t>;

// Device and inode name a folder whatever path leads to it, and stat follows links, so a link to a
// folder gives the id of its target. A missing path, a plain file and a failed stat all give
// nullopt.
std::optional<FolderId> folder_id(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// The last component that names something: none for a root or a path ending in "..".
std::optional<fs::path> last_name(const fs::path& p) {
    // For "a/b/" filename() is empty, so the name is taken from the parent path "a/b" and gives
    // "b"; "a/b/." gives "b" in the same way.
    fs::path name = p.filename();
    if (name.empty() || name == ".") name = p.parent_path().filename();
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    return name;
}

// on_path: the source and destination folders of the current path, against link loops.
Status copy_tree(const fs::path& source, const fs::path& destination,
                 std::vector<FolderId>& on_path) {
    std::optional<FolderId> id = folder_id(source);
    if (!id) return Error("Expected a directory");
    // Ids are compared because a link loop yields an ever longer path to the same folder. A match
    // returns success, so the caller goes on with the next entry.
    for (const FolderId& seen : on_path) {
        if (seen != *id) continue;
        TW_LOG_INFO(kRunLogTarget,
                    "skipping {}: this folder is already being copied (a link loop, or the "
                    "destination inside the source)",
                    quoted_path_text(source.native()));
        return {};
    }
    // The run's `in` folder is the program's own.
    if (int err = make_store_folder(destination)) return Error(os_error_text(err));
    std::error_code ec;
    // Both folders go on the list before any entry is visited. The destination must exist by now
    // to have an id; with it listed, copying "/a" into "/a/in" skips "in" instead of copying it
    // into itself.
    const size_t depth = on_path.size();
    on_path.push_back(*id);
    if (auto dst_id = folder_id(destination)) on_path.push_back(*dst_id);

    // If the folder cannot be opened, `ec` keeps the loop from starting and the check after it
    // returns the error; a failed increment ends there too.
    fs::directory_iterator it(source, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        // Links to folders are descended into like folders. Everything else goes to copy_file,
        // including a link whose target is gone, and that ends the whole copy with an error.
        if (folder_id(from)) {
            TW_TRY(copy_tree(from, to, on_path));
        } else if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
            return Error(os_error_text(ec));
        }
    }
    if (ec) return Error(os_error_text(ec));
    // Drops this folder's entries, so that only ancestors block a copy: two sibling links to one
    // folder are both copied in full.
    on_path.resize(depth);
    return {};
}

// The parent folder of a stored json_filepath, when it has one.
std::optional<fs::path> parent_folder(const std::optional<std::string>& json_filepath) {
    // The import stores "<out>/filelist.json", so the parent is that run's `out` folder. A bare
    // file name has no parent and gives nullopt.
    if (!json_filepath) return std::nullopt;
    fs::path parent = fs::path(*json_filepath).parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// No newline follows the last rule, and an empty list still creates an empty file.
Status write_scanignore(const fs::path& file,
                        const std::vector<entities::ProjectIgnoreRule>& rules) {
    std::string text;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (i > 0) text += '\n';
        text += rules[i].path;
    }
    UniqueFd fd{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (!fd.valid()) return Error(os_error_text(errno)).context("Failed to create .scanignore");
    TW_TRY(write_all(fd.get(), text).context("Failed to write to .scanignore"));
    // The close is checked as well, since some file systems report a failed write only then.
    return fd.close().context("Failed to write to .scanignore");
}

}  // namespace

Result<ProjectData> collect_project_data(const ProjectAnalysisHandler& handler) {
    TW_ASSIGN_OR_RETURN(db::DbPool pool, pool_for(handler, "collect_project_data"));
    ProjectData data;
    TW_ASSIGN_OR_RETURN(data.project, entities::project::get_one(pool, handler.project_id));
    const int64_t id = data.project.id;
    TW_ASSIGN_OR_RETURN(data.ignore_rules,
                        entities::project_ignore_rule::get_all_by_project_id(pool, id));
    TW_ASSIGN_OR_RETURN(data.latest_analyzed_history,
                        entities::project_analysis_history::get_all_by_project_id_and_status(
                            pool, id, entities::kStatusAnalyzed));
    // Set from the optional itself, so the flag and the row cannot disagree.
    data.has_analyzed_history = data.latest_analyzed_history.has_value();
    if (data.latest_analyzed_history)
        data.last_out_dir = parent_folder(data.latest_analyzed_history->json_filepath);
    TW_ASSIGN_OR_RETURN(data.watched_json_files,
                        entities::duplicate_code::get_watched_json_paths(pool, id));
    TW_ASSIGN_OR_RETURN(data.deleted_json_files,
                        entities::duplicate_code::get_deleted_json_paths(pool, id));
    return data;
}

Status validate_target_dir(const ProjectData& data) {
    if (!folder_id(data.project.directory_path)) return Error(kTargetDirGone);
    return {};
}

Result<fs::path> put_feedback_files(const ProjectAnalysisPaths& paths, const ProjectData& data) {
    TW_TRY(copy_feedback_json_files(data.watched_json_files, paths.bookmarked_dir));
    TW_TRY(copy_feedback_json_files(data.deleted_json_files, paths.deleted_dir));
    if (data.last_out_dir) {
        // A copy that fails part-way leaves the files copied so far in place, and the run goes on
        // with them.
        if (Status copied = copy_dir_recursive(*data.last_out_dir, paths.previous_out_dir); !copied)
            TW_LOG_WARN(kRunLogTarget, "Failed to copy previous_out dir: {}",
                        copied.error().message());
    }
    fs::path scanignore = paths.in_dir / ".scanignore";
    TW_TRY(write_scanignore(scanignore, data.ignore_rules));
    return scanignore;
}

Status copy_feedback_json_files(const std::vector<entities::DuplicateCodeJsonPath>& rows,
                                const fs::path& destination) {
    for (const auto& row : rows) {
        const fs::path source = row.json_filepath;
        std::error_code ec;
        // With `ec` given, a path that cannot be examined also counts as missing and is skipped.
        if (!fs::exists(source, ec)) {
            TW_LOG_INFO(kRunLogTarget, "json file does not exist: {}. Skipping...",
                        row.json_filepath);
            continue;
        }
        std::optional<fs::path> name = last_name(source);
        // An existing path such as "/" or one ending in ".." has no usable name, and it stops the
        // copying of the remaining rows.
        if (!name) return Error("Cannot determine file name for: " + row.json_filepath);
        const fs::path target = destination / *name;
        if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec))
            return Error(os_error_text(ec))
                .context("Failed to copy file from " + utf8_lossy(source.native()) + " to " +
                         utf8_lossy(target.native()));
    }
    return {};
}

Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    // Each call starts with an empty list; after an error it is simply discarded with whatever
    // entries it still holds.
    std::vector<FolderId> on_path;
    return copy_tree(source, destination, on_path);
}

}  // namespace tw::project_analysis_handler
