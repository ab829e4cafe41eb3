// Reads every file of HEAD of a generated repository through the engine's git read commands
// (folder entries, then file texts) and compares with `git ls-tree -r` plus
// `git cat-file --batch` over the same files. Prints both times and their ratio.
//
// Usage: bench_git_read [file count, default 20000]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/analysis/git_read.h"
#include "timing.h"
#include "util/log.h"

// Builds a throwaway repository, then reads the files of its HEAD in three rounds by two paths and
// prints the best time of each. One path calls the engine's functions in this process, walking the
// folders to collect file paths before it reads the texts; the other starts git twice and parses
// the first output to feed the second. `run` starts the git programs for both the setup and the
// comparison, and ends the benchmark when one fails. Each reader resets the counters it fills, so
// the printed totals are those of the last round.
extern char** environ;

using bench::seconds_since;

namespace {

namespace fs = std::filesystem;

// Runs a program from an argument vector, standard input from `in_file` (or /dev/null), and
// returns its standard output.
std::string run(const std::vector<std::string>& args, const std::string& in_file = "/dev/null") {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child applies these actions in the order added: the input file opens as descriptor 0,
    // the pipe's write end becomes descriptor 1, and the read end is closed.
    posix_spawn_file_actions_addopen(&fa, 0, in_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    // While the parent still holds a write end, read would never report end of file, and the loop
    // below would hang after the child exits.
    close(out[1]);
    std::string output;
    char buf[1 << 16];
    // The output is drained before waitpid: a child that writes more than the pipe holds blocks
    // until someone reads, so waiting first could deadlock.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, size_t(n));
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "{} failed\n", args[0]);
        std::exit(1);
    }
    return output;
}

// A repository of `count` text files in folders of 100, written in one fast-import stream.
void make_repository(const fs::path& repo, int count) {
    run({"git", "init", "-q", "-b", "main", repo.string()});
    const fs::path stream = repo / "stream";
    {
        // The inner block closes this stream, and so flushes it, before fast-import opens the
        // file.
        std::ofstream out(stream, std::ios::binary);
        out << "commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\n"
               "data 5\nbench\n";
        for (int i = 0; i < count; ++i) {
            std::string text;
            // File i gets 20 to 59 lines, and i stands in each of them, so no two files share a
            // blob. File 12345 has 20 + 25 = 45 lines and lands in src/d123/file12345.c.
            for (int line = 0; line < 20 + i % 40; ++line)
                text +=
                    fmt::format("int f{}_{}(int x) {{ return x * {} + {}; }}\n", i, line, line, i);
            // fast-import reads exactly as many bytes as `data` announces, so the count must be
            // the size of the text without the newline added after it.
            out << fmt::format("M 100644 inline src/d{:03}/file{:05}.c\ndata {}\n", i / 100, i,
                               text.size())
                << text << "\n";
        }
    }
    run({"git", "-C", repo.string(), "fast-import", "--quiet"}, stream.string());
    fs::remove(stream);
}

// Entries folder by folder as the engine walks them, then every file's text.
double read_in_process(const std::string& repo, size_t& files, size_t& bytes) {
    auto start = std::chrono::steady_clock::now();
    auto head = tw::command::analysis::wt_get_head_info(repo + "/.git");
    if (!head.ok()) std::abort();
    const std::string hash = (*head)["commitHash"];
    // The folders work as a stack that starts with the root, written as the empty path. Each
    // listing pushes subfolders back onto it and files onto paths, until no folder is left.
    std::vector<std::string> folders{""}, paths;
    while (!folders.empty()) {
        // The name is copied out first, because pop_back destroys the string that back() refers
        // to.
        std::string folder = folders.back();
        folders.pop_back();
        auto entries = tw::command::analysis::wt_read_git_entries(repo, hash, folder);
        if (!entries.ok()) std::abort();
        for (const tw::Json& e : *entries)
            (e["isDirectory"].get<bool>() ? folders : paths).push_back(e["relativePath"]);
    }
    files = paths.size();
    bytes = 0;
    for (const auto& p : paths) {
        auto text = tw::command::analysis::wt_read_git_file_as_text(repo, hash, p, "utf8");
        if (!text.ok()) std::abort();
        bytes += text->get_ref<const std::string&>().size();
    }
    return seconds_since(start);
}

double read_with_git(const std::string& repo, const fs::path& list, size_t& files, size_t& bytes) {
    auto start = std::chrono::steady_clock::now();
    std::string tree = run({"git", "-C", repo, "ls-tree", "-r", "HEAD"});
    std::string ids;
    files = 0;
    for (size_t pos = 0; pos < tree.size();) {
        // In `100644 blob <id>` the spaces sit at offsets 6 and 11, so the id starts at 12; 40 is
        // the length of a SHA-1 id in hex.
        size_t end = tree.find('\n', pos);
        // "<mode> blob <id>\t<path>"
        size_t id_start = tree.find(' ', tree.find(' ', pos) + 1) + 1;
        ids += tree.substr(id_start, 40) + "\n";
        ++files;
        pos = end + 1;
    }
    { std::ofstream(list, std::ios::binary) << ids; }
    // This size includes a header line and a closing newline for each object, so it exceeds the
    // text bytes of the other reader: a 780-byte text counts as 831.
    bytes = run({"git", "-C", repo, "cat-file", "--batch"}, list.string()).size();
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    tw::log::install(
        {[](tw::log::Level level, std::string_view) { return level <= tw::log::Level::Warn; },
         [](const tw::log::Record& r) { std::fprintf(stderr, "%s\n", r.message.c_str()); },
         {}});
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/bench-git-read-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const std::string repo = (dir / "repo").string();
    make_repository(repo, count);

    double best_ours = 1e9, best_git = 1e9;
    size_t files = 0, bytes = 0, git_files = 0, git_bytes = 0;
    for (int round = 0; round < 3; ++round) {
        best_ours = std::min(best_ours, read_in_process(repo, files, bytes));
        best_git = std::min(best_git, read_with_git(repo, dir / "ids", git_files, git_bytes));
    }
    fs::remove_all(dir);
    fmt::print("files: {} (git: {}), text bytes: {} (git batch output: {})\n", files, git_files,
               bytes, git_bytes);
    fmt::print("command bodies: {:.3f} s, git ls-tree + cat-file --batch: {:.3f} s\n", best_ours,
               best_git);
    fmt::print("ratio (command bodies / git): {:.2f} (target: at most 1.0)\n",
               best_ours / best_git);
    return 0;
}
