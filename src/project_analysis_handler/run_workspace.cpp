#include "project_analysis_handler/run_workspace.h"

#include <gcrypt.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "entities/project_analysis_history.h"
#include "project_analysis_handler/workspace.h"
#include "util/app_dirs.h"
#include "util/env_util.h"
#include "util/gcrypt_util.h"
#include "util/log.h"
#include "util/log_util.h"
#include "util/os_error.h"
#include "util/posix_file.h"
#include "util/text_util.h"
#include "util/tree_removal.h"

namespace tw::project_analysis_handler {
namespace fs = std::filesystem;
namespace {

std::string quoted(const fs::path& p) {
    return quoted_path_text(p.native());
}

// Creates the folder with its parents, private to the user: run folders and logs are the
// program's own. A file standing where the folder must be is an error too.
std::error_code make_folder(const fs::path& dir) {
    return std::error_code(make_store_folder(dir), std::generic_category());
}

// The run folder of the project's newest analysed run, when its `filelist.json` lies in
// <tmp>/<run folder>/out: the feedback inputs of the new run are copied from there.
Result<std::optional<fs::path>> analysed_run_folder(const db::DbPool& pool, int64_t project_id,
                                                    const fs::path& tmp) {
    TW_ASSIGN_OR_RETURN(auto analysed,
                        entities::project_analysis_history::get_all_by_project_id_and_status(
                            pool, project_id, entities::kStatusAnalyzed));
    if (!analysed || !analysed->json_filepath) return std::optional<fs::path>();
    fs::path run =
        fs::path(*analysed->json_filepath).lexically_normal().parent_path().parent_path();
    if (run.filename().empty() || run.parent_path() != tmp.lexically_normal())
        return std::optional<fs::path>();
    return std::optional<fs::path>(run.filename());
}

// The run folders of this process's runs that are still going. Two runs started together both
// empty `tmp` before either has its history row: the one that comes second must not remove the
// folder the first has just made. Preparing a run holds `mu` from emptying `tmp` until its own
// folder is listed here.
struct RunFoldersInUse {
    std::mutex mu;
    std::set<fs::path> folders;
};
RunFoldersInUse& run_folders_in_use() {
    static auto* in_use = new RunFoldersInUse;  // outlives runs still going at exit
    return *in_use;
}

// The names of the folders in `tmp` that runs still use. `mu` is held.
std::set<fs::path> in_use_below(const fs::path& tmp) {
    std::set<fs::path> names;
    for (const fs::path& folder : run_folders_in_use().folders)
        if (folder.parent_path() == tmp) names.insert(folder.filename());
    return names;
}

// Lists `run_dir` as in use until the last copy of the answer is dropped. `mu` is held.
std::shared_ptr<const void> use_run_folder(const fs::path& run_dir) {
    run_folders_in_use().folders.insert(run_dir);
    return std::shared_ptr<const void>(nullptr, [run_dir](const void*) {
        auto& in_use = run_folders_in_use();
        std::lock_guard lock(in_use.mu);
        in_use.folders.erase(run_dir);
    });
}

// Removes `tmp` whole, or only its entries not named in `keep`. Like the removal of a folder, a
// missing `tmp` is an error (the caller logs it: every project's first run meets it).
Status remove_tmp(const fs::path& tmp, const std::set<fs::path>& keep) {
    struct stat st;
    // A link standing for `tmp` goes itself: what it points at is not the run's to empty.
    if (keep.empty() || ::lstat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return remove_entry(tmp);
    return empty_folder(tmp, [&keep](std::string_view name) { return keep.count(name) > 0; });
}

// Empties `tmp` for the new run, unless an analysis of this project is still in progress: its
// `in` and `out` folders lie there. The caller holds the lock of the run folders in use.
Status prepare_tmp(const db::DbPool& pool, int64_t project_id, const fs::path& tmp) {
    TW_ASSIGN_OR_RETURN(auto running,
                        entities::project_analysis_history::get_all_by_project_id_and_status(
                            pool, project_id, entities::kStatusAnalyzing));
    if (running) {
        TW_LOG_INFO(kRunLogTarget,
                    "tmp directory is kept: analysis history {} of this project is analyzing. {}",
                    running->id, quoted(tmp));
        return {};
    }
    TW_ASSIGN_OR_RETURN(auto analysed, analysed_run_folder(pool, project_id, tmp));
    std::set<fs::path> keep = in_use_below(tmp);
    if (analysed) keep.insert(*analysed);
    if (Status removed = remove_tmp(tmp, keep); !removed)
        TW_LOG_INFO(kRunLogTarget, "failed to remove tmp directory. {} {}",
                    removed.error().message(), quoted(tmp));
    return {};
}

}  // namespace

std::string ProjectAnalysisPaths::debug_string() const {
    return fmt::format(
        "ProjectAnalysisPaths {{ analysis_id: {}, data_dir: {}, _tmp_dir: {}, out_dir: {}, "
        "in_dir: {}, bookmarked_dir: {}, deleted_dir: {}, previous_out_dir: {}, logfile_path: "
        "{} }}",
        quoted_text(analysis_id), quoted(data_dir), quoted(_tmp_dir), quoted(out_dir),
        quoted(in_dir), quoted(bookmarked_dir), quoted(deleted_dir), quoted(previous_out_dir),
        quoted(logfile_path));
}

std::string analysis_stamp(TimePoint now) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    auto fraction = nanos.count() % 1'000'000'000;
    if (fraction < 0) fraction += 1'000'000'000;
    return fmt::format("{}_{:09}", format_local(now, "%Y%m%d_%H%M%S"), fraction);
}

std::string new_uuid_v4() {
    gcrypt_util::init_gcrypt();
    std::array<uint8_t, 16> b;
    gcry_randomize(b.data(), b.size(), GCRY_STRONG_RANDOM);
    b[6] = (b[6] & 0x0f) | 0x40;  // version 4
    b[8] = (b[8] & 0x3f) | 0x80;  // the RFC 4122 variant
    std::string hex = gcrypt_util::to_hex(b);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
}

Result<fs::path> create_cache_dir(fs::path base, const std::string& name) {
    fs::path dir = std::move(base) / name;
    if (std::error_code ec = make_folder(dir))
        return Error(os_error_text(ec)).context("Could not create dir " + quoted(dir));
    return dir;
}

Result<ProjectAnalysisPaths> delete_tmp_and_create_project_dirs(ProjectAnalysisHandler& handler) {
    TW_ASSIGN_OR_RETURN(db::DbPool pool, pool_for(handler, "delete_tmp_and_create_project_dirs"));
    std::optional<fs::path> cache = get_app_cache_dir();
    if (!cache) return Error("Could not get app_cache_dir");
    TW_ASSIGN_OR_RETURN(entities::Project project,
                        entities::project::get_one(pool, handler.project_id));

    ProjectAnalysisPaths paths;
    TW_ASSIGN_OR_RETURN(paths.data_dir, get_project_cache_dir(*cache, project.directory_path));
    if (std::error_code ec = make_folder(paths.data_dir)) return Error(os_error_text(ec));

    const std::string stamp = analysis_stamp(handler.clock->now());
    paths.analysis_id = stamp + "_" + new_uuid_v4();
    paths._tmp_dir = paths.data_dir / "tmp";
    const fs::path run_dir = paths._tmp_dir / paths.analysis_id;
    {
        std::lock_guard lock(run_folders_in_use().mu);
        TW_TRY(prepare_tmp(pool, handler.project_id, paths._tmp_dir));
        paths.run_folder_in_use = use_run_folder(run_dir);
    }
    TW_ASSIGN_OR_RETURN(paths.out_dir, create_cache_dir(run_dir, "out"));
    TW_ASSIGN_OR_RETURN(paths.in_dir, create_cache_dir(run_dir, "in"));
    TW_ASSIGN_OR_RETURN(paths.bookmarked_dir, create_cache_dir(paths.in_dir, "bookmarked"));
    TW_ASSIGN_OR_RETURN(paths.deleted_dir, create_cache_dir(paths.in_dir, "deleted"));
    TW_ASSIGN_OR_RETURN(paths.previous_out_dir, create_cache_dir(paths.in_dir, "previous_out"));
    TW_ASSIGN_OR_RETURN(fs::path log_dir, create_cache_dir(paths.data_dir, "log"));
    paths.logfile_path = log_dir / ("log-" + stamp + ".txt");

    TW_LOG_INFO(kRunLogTarget, "{}", paths.debug_string());
    return paths;
}

void set_analysis_log_file(ProjectAnalysisHandler& handler, std::string logfile) {
    log_util::set_log_proxy(logfile);
    handler.log_file = std::move(logfile);
}

}  // namespace tw::project_analysis_handler
