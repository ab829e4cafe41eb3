/*
 * Carries out a command-line analysis: it settles on one stored project for the target folder,
 * then hands that project's id with the command-line options to the run function. The first stored
 * project is reused when it matches; otherwise a registration request is built from the same
 * arguments and replaces what is stored. An error in choosing the project ends the call before the
 * run starts.
 */
#include "lib/cli_analysis.h"

#include <algorithm>

#include "command/project/project.h"
#include "entities/project.h"
#include "project_analysis_handler/workspace.h"
#include "util/log.h"

namespace tw::lib {
namespace {

namespace ent = tw::entities;
using cli_util::kTarget;

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
    return out;
}

// Split at every "," (empty pieces kept), sorted by bytes, joined again.
std::string sorted_languages(const std::string& joined) {
    // For example "ts,js" becomes "js,ts", and "b,a," becomes ",a,b", since the empty last piece
    // sorts first.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = joined.find(',', start);
        // At the last piece comma is npos, and npos - start is at least as long as the rest, so
        // substr takes everything that is left.
        parts.push_back(joined.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::sort(parts.begin(), parts.end());
    return join(parts);
}

// Both language lists are sorted before comparing, because registration joins them in the order
// given: a stored "ts,js" matches the arguments js, ts. Sorting works on a copy, as the arguments
// are const.
bool matches(const ent::Project& p, const cli_util::CliAnalysisArgs& args) {
    std::vector<std::string> wanted = args.languages;
    std::sort(wanted.begin(), wanted.end());
    // Byte for byte, as registration stores it: "x/" is not the project of "x".
    return p.original_directory_path == args.target_path && !p.is_ssh &&
           p.copy_to_local_git == args.copy_to_local_git &&
           sorted_languages(p.languages) == join(wanted);
}

command::project::RegisterProjectRequest registration(const cli_util::CliAnalysisArgs& args) {
    command::project::RegisterProjectRequest r;
    r.name = kCliProjectName;
    // The copy option is passed on only through the target type: a folder to be copied is
    // registered as NotGit, one analysed in place as Git.
    r.target_type = args.copy_to_local_git ? ent::ProjectTargetTypeEnum::NotGit
                                           : ent::ProjectTargetTypeEnum::Git;
    // The SSH fields are placeholders for a local folder; matches likewise accepts only projects
    // that are not over SSH.
    r.ssh_host_address = "";
    r.ssh_port = 0;
    r.ssh_username = "";
    r.ssh_auth_method = ent::ProjectSshAuthMethodEnum::PrivateKey;
    r.original_directory_path = args.target_path;
    r.encoding = ent::ProjectEncodingEnum::Utf8;
    r.ignore_rules = kCliDefaultIgnoreRules;
    r.languages = join(args.languages);
    return r;
}

}  // namespace

// As gitignore-style patterns, the starred ones match any name containing the word, so `*test*`
// also covers "latest.js", while "dist" needs the whole name.
const std::vector<std::string> kCliDefaultIgnoreRules = {"*test*",    "*sample*",   "*proto*",
                                                         "*example*", "*3rdparty*", "dist",
                                                         "vendor",    "vendors",    "node_modules"};

Result<int64_t> choose_cli_project(const db::DbPool& pool, const cli_util::CliAnalysisArgs& args) {
    // The run names the project's cache folder after the folder it analyses, the target itself
    // unless it is copied (a snapshot folder always has a name). A target without one could
    // never be analysed: refused with the run's own error before any project is replaced.
    if (!args.copy_to_local_git)
        TW_TRY(project_analysis_handler::project_cache_folder_name(args.target_path));
    TW_ASSIGN_OR_RETURN(auto projects,
                        ent::project::get_all(pool).context("failed to get projects from db"));
    if (!projects.empty()) {
        TW_LOG_INFO(kTarget, "{}", projects.front().debug_string());
        // Only the first project is compared. On a match the others stay stored; without one, all
        // of them are replaced, even if a later one would have matched.
        if (matches(projects.front(), args)) return projects.front().id;
    }
    // Not run here but handed to the registration, so that deleting and inserting share one
    // transaction.
    auto delete_all = [](db::Transaction& tx) {
        return ent::project::delete_all(tx).context("failed to project::delete_all");
    };
    TW_ASSIGN_OR_RETURN(int64_t id, command::project::register_project_replacing(
                                        pool, registration(args), delete_all));
    if (id < 0) return Error("target_project_id lt 0");
    return id;
}

Status exec_analysis_impl(const db::DbPool& pool, std::shared_ptr<EventEmitter> events,
                          const cli_util::CliAnalysisArgs& args,
                          const project_analysis_handler::RunFn& run) {
    TW_ASSIGN_OR_RETURN(int64_t project_id, choose_cli_project(pool, args));
    project_analysis_handler::RunInputs inputs;
    inputs.app_handle = std::move(events);
    inputs.pool = pool;
    inputs.project_id = project_id;
    inputs.is_cli = true;
    inputs.cli_output_dir_path = args.cli_output_dir_path;
    inputs.disable_one_side_mod = args.disable_one_side_mod;
    // The status of the run is returned unchanged, so its error reaches the caller as it is.
    return run(inputs);
}

}  // namespace tw::lib
