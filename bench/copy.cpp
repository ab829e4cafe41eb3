// Times the snapshot copy of a generated tree against `cp -a` of the same tree.
// Usage: bench_copy [top folders (default 10)]. Each top folder holds 50 folders of 100 files.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "generated_tree.h"
#include "project_analysis_handler/target_files.h"
#include "timing.h"
#include "util/file_util.h"

namespace fs = std::filesystem;
using tw::file_util::copy_dir_to_dir_using_ignore;

// Generates one source tree, then in three rounds copies it with `cp -a` and with the ignore-aware
// copy, keeping the smallest time of each. Both copies start with their target folder removed, and
// that removal runs outside the clock. The last round's result stays on disk until its files have
// been counted for the share left out, so the base folder is deleted only at the end.
extern char** environ;

using bench::seconds_since;

namespace {

double time_cp(const fs::path& src, const fs::path& dst) {
    // `cp -a src dst` makes dst a copy of src only while dst does not exist; with a folder already
    // there it would create dst/src inside it.
    fs::remove_all(dst);
    std::vector<std::string> args = {"cp", "-a", src.string(), dst.string()};
    // These pointers lead into the strings of args, so args must not change before the spawn; the
    // null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
    int status = 0;
    // The wait belongs inside the clock, since the spawn returns while cp is still running.
    waitpid(pid, &status, 0);
    double s = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    return s;
}

std::size_t count_files(const fs::path& root) {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int tops = argc > 1 ? std::atoi(argv[1]) : 10;
    fs::path base = fs::temp_directory_path() / ("tw-bench-copy-" + std::to_string(getpid()));
    fs::path src = base / "src", ours = base / "ours", theirs = base / "cp";
    std::size_t files = bench::generate_tree(src, tops);

    auto targets = *tw::project_analysis_handler::get_target_regex("cf");
    auto exclude = *tw::project_analysis_handler::make_exclude_regex();
    // the project's rules leave out the first top folder, a tenth of the tree
    std::vector<tw::gitignore::Gitignore> matchers{
        tw::gitignore::from_lines(src.string(), {"/d0/", "*.tmp", ".git"})};
    tw::NullEmitter emitter;

    // The start values lie far above a real run, so the first round replaces them.
    double best_ours = 1e9, best_cp = 1e9;
    std::uint64_t bytes = 0;
    for (int round = 0; round < 3; ++round) {
        best_cp = std::min(best_cp, time_cp(src, theirs));
        fs::remove_all(ours);
        auto t0 = std::chrono::steady_clock::now();
        auto r = copy_dir_to_dir_using_ignore(emitter, src, ours, &targets, &exclude, matchers, 0);
        best_ours = std::min(best_ours, seconds_since(t0));
        if (!r.ok()) {
            std::fprintf(stderr, "copy failed: %s\n", r.error().long_form().c_str());
            return 1;
        }
        bytes = *r;
    }
    // With 10 top folders the tree has 10 * (50 * 100 + 5) + 1 = 50051 files; 45045 copied files
    // would print as 10.0% left out.
    std::size_t copied = count_files(ours);
    std::printf("tree: %zu files; copied %zu files, %llu bytes (%.1f%% left out)\n", files, copied,
                static_cast<unsigned long long>(bytes),
                100.0 * (1.0 - double(copied) / double(files)));
    std::printf("cp -a: %.3f s  copy: %.3f s  ratio: %.2f (best of 3 each)\n", best_cp, best_ours,
                best_ours / best_cp);
    fs::remove_all(base);
    return 0;
}
