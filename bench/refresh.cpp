// Times the snapshot refresh of a generated 50,000-file tree against the same work done by the
// git program on a second repository holding the same commit: remove the work tree but `.git`,
// `cp -a`, `git add -A`, `git status --porcelain` (and `git commit` when a file changed).
// Usage: bench_refresh [top folders (default 10)] [rounds (default 3)].
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"
#include "database/migrations.h"
#include "entities/project.h"
#include "generated_tree.h"
#include "project_analysis_handler/snapshot.h"
#include "util/env.h"
#include "util/log.h"
#include "util/snapshot_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures how long a project's snapshot takes to refresh, once with nothing changed and once with
// one edited file, against git commands doing the same on a twin repository. Both sides read one
// source tree, and the twin is copied after the first snapshot commit, so they start from equal
// history. In each round both sides handle the unchanged tree before the edit is made, and both
// then take the edit in, which leaves the next round unchanged again. The refresh is also split
// into steps by a log hook that notes the time of known messages.
extern char** environ;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs a program in cwd and waits for it, ending the benchmark if it fails. The folder change
// applies to the child alone, and its standard output is discarded so that printing does not count
// in the times.
void run(std::vector<std::string> args, const fs::path& cwd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
}

// The git program's refresh of `repo` from `src`.
double git_refresh(const fs::path& src, const fs::path& repo, bool commit) {
    auto t0 = Clock::now();
    // The .git folder stays, since it holds the index and history that the commands below build
    // on.
    for (const auto& e : fs::directory_iterator(repo))
        if (e.path().filename() != ".git") fs::remove_all(e.path());
    // The trailing /. copies what is inside src; without it the files would land in a subfolder of
    // repo.
    run({"cp", "-a", src.string() + "/.", repo.string()}, repo);
    run({"git", "add", "-A"}, repo);
    run({"git", "status", "--porcelain"}, repo);
    // git commit exits with an error when nothing is staged, and `run` would end the program, so
    // the caller asks for a commit only after an edit.
    if (commit) run({"git", "commit", "-q", "-m", "Detect and track code clones"}, repo);
    return seconds(Clock::now() - t0);
}

// The refresh's own log lines mark where its steps begin.
struct StepTimer {
    static constexpr std::array<std::pair<const char*, const char*>, 7> kSteps{{
        {"fs::read_dir.", "emptying"},
        {"creating target_regex_vec", "copying"},
        {"creating new .gitignore", ".gitignore"},
        {"add all and write tree", "staging"},
        {"index.write.", "index and tree"},
        {"getting statuses", "status"},
        {"find tree and commit", "commit"},
    }};
    std::vector<std::pair<std::string, Clock::time_point>> marks;

    // The hook keeps a pointer to this object, so the timer must stay alive and in place until the
    // log is uninstalled.
    void install() {
        tw::log::install({[](tw::log::Level, std::string_view) { return true; },
                          [this](const tw::log::Record& r) {
                              // No prefix is the start of another, so a message adds at most one
                              // mark.
                              for (const auto& [prefix, step] : kSteps)
                                  if (r.message.starts_with(prefix))
                                      marks.emplace_back(step, Clock::now());
                          },
                          nullptr});
    }
    // A step lasts until the next mark, and the last one until `end`: marks at 0.0, 0.4 and 1.5 s
    // with the end at 2.0 give 0.4, 1.1 and 0.5 s. Time before the first mark belongs to no step,
    // and a step marked twice keeps its later span.
    std::map<std::string, double> split(Clock::time_point end) const {
        std::map<std::string, double> out;
        for (size_t i = 0; i < marks.size(); ++i)
            out[marks[i].first] =
                seconds((i + 1 < marks.size() ? marks[i + 1].second : end) - marks[i].second);
        return out;
    }
};

// `split` belongs to the round that gave `ours`, while `git` may come from another round.
struct Row {
    double ours = 1e9, git = 1e9;
    std::map<std::string, double> split;
};

}  // namespace

int main(int argc, char** argv) {
    // At least two top folders are needed, because the edit below goes to a file under d1.
    const int tops = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path base = fs::temp_directory_path() / fmt::format("tw-bench-refresh-{}", getpid());
    const fs::path src = base / "proj", theirs = base / "git";
    // Set before the pool is created, so that the benchmark works in its own cache folder.
    tw::env::set("TW_APP_CACHE_DIR", (base / "cache").string());
    tw::env::set("GIT_CONFIG_NOSYSTEM", "1");
    tw::env::set("GIT_AUTHOR_NAME", "Twinscope");
    tw::env::set("GIT_AUTHOR_EMAIL", "bench@twinscope.invalid");
    tw::env::set("GIT_COMMITTER_NAME", "Twinscope");
    tw::env::set("GIT_COMMITTER_EMAIL", "bench@twinscope.invalid");
    const std::size_t files = bench::generate_tree(src, tops);

    auto pool = tw::db::create_sqlite_pool();
    if (!pool.ok() || !tw::db::run_migrations(*pool).ok()) return 1;
    tw::entities::NewProject np;
    np.name = "bench";
    np.original_directory_path = src.string();
    np.directory_path =
        (base / "cache" / "local-git" / *tw::snapshot_dir::snapshot_folder_name(src.string()))
            .string();
    np.languages = "cf";
    np.target_type = tw::entities::ProjectTargetTypeEnum::NotGit;
    auto id = tw::entities::project::create(*pool, np);
    if (!id.ok()) return 1;
    // The project is read back from the database, so the refresh works on the stored record and
    // its folder path.
    auto project = tw::entities::project::get_one(*pool, *id);
    if (!project.ok()) return 1;
    const fs::path snap = project->directory_path;

    tw::NullEmitter emitter;
    StepTimer timer;
    timer.install();
    auto refresh = [&]() -> double {
        // The marks of the previous run are dropped here, so `split` has to be called before the
        // next refresh.
        timer.marks.clear();
        auto t0 = Clock::now();
        auto r = tw::project_analysis_handler::git_add_commit(emitter, *pool, *project);
        auto end = Clock::now();
        if (!r.ok()) {
            std::fprintf(stderr, "refresh failed: %s\n", r.error().long_form().c_str());
            std::exit(1);
        }
        return seconds(end - t0);
    };
    if (!tw::project_analysis_handler::git_init_if_needed(*project).ok()) return 1;
    refresh();  // the first snapshot commit
    // Symbolic links are copied as links, not as the files they point to.
    fs::copy(snap, theirs, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    Row unchanged, changed;
    for (int round = 0; round < rounds; ++round) {
        unchanged.git = std::min(unchanged.git, git_refresh(src, theirs, false));
        double t = refresh();
        // The time and its step split are replaced together, while the best git time is carried
        // over.
        if (t < unchanged.ours) unchanged = {t, unchanged.git, timer.split(Clock::now())};

        // Appending changes both size and content, so each round has exactly one modified file to
        // pick up.
        std::ofstream(src / "d1" / "sub1" / "f1.c", std::ios::app) << "// round " << round << "\n";
        changed.git = std::min(changed.git, git_refresh(src, theirs, true));
        t = refresh();
        if (t < changed.ours) changed = {t, changed.git, timer.split(Clock::now())};
    }
    // Detaches the hook while the timer it points to still exists.
    tw::log::uninstall();

    std::printf("tree: %zu files, best of %d rounds each\n", files, rounds);
    for (const auto& [name, row] :
         {std::pair{"unchanged", unchanged}, {"one file changed", changed}}) {
        std::printf("%-17s git: %.3f s  refresh: %.3f s  ratio: %.2f  (", name, row.git, row.ours,
                    row.ours / row.git);
        const char* sep = "";
        // Follows the order of kSteps, as the map would sort the steps by name. A step that left
        // no mark prints as 0.000.
        for (const auto& [_, step] : StepTimer::kSteps) {
            auto it = row.split.find(step);
            std::printf("%s%s %.3f s", sep, step, it == row.split.end() ? 0.0 : it->second);
            sep = ", ";
        }
        std::printf(")\n");
    }
    fs::remove_all(base);
    return 0;
}
