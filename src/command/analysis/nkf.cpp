/*
 * Turns bytes in an unknown encoding into UTF-8 by letting the nkf program rewrite a temporary
 * file. The bytes are written, nkf is located, started and waited for, and the file is read back;
 * the first failing step skips the rest, but a file once created is closed and its removal tried
 * either way. The program override is shared by all threads and guarded by a mutex.
 */
#include "command/analysis/nkf.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/env.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/posix_file.h"

namespace tw::command::analysis {
namespace {

constexpr const char* kTarget = "twinscope::command::analysis";

std::mutex& program_mutex() {
    static std::mutex mu;
    return mu;
}
// Hold program_mutex() while using the returned reference.
std::optional<std::filesystem::path>& program_override() {
    static std::optional<std::filesystem::path> program;
    return program;
}

Result<std::filesystem::path> find_nkf() {
    {
        std::lock_guard lock(program_mutex());
        // An override that cannot be run is an error and does not fall back to the default places.
        if (program_override()) {
            const auto& p = *program_override();
            if (access(p.c_str(), X_OK) != 0) return Error(os_error_text(errno));
            return p;
        }
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / "nkf";
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    if (access("/usr/bin/nkf", X_OK) == 0) return std::filesystem::path("/usr/bin/nkf");
    return Error("nkf is neither beside the executable nor at /usr/bin/nkf");
}

Result<std::string> read_all(const std::string& path) {
    return read_regular_file(path);
}

// Starts nkf on the file, its standard streams on /dev/null and no other descriptor of the
// program's, and returns its process id.
Result<pid_t> spawn_nkf(const std::filesystem::path& program, const std::string& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // -w asks for UTF-8 output, -x keeps half-width katakana and -m0 turns MIME decoding off. argv
    // points into these strings, so args must not change or go away before the spawn.
    std::vector<std::string> args{program.string(), "-w", "-x", "-m0", "--overwrite", file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env::ChildEnvironment child_env;
    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno, and does not search PATH.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), child_env.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error(os_error_text(rc));
    return pid;
}

// The exit code, or none when the program ended by a signal.
std::optional<int> wait_for_nkf_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // An interrupted wait is retried, as the child would otherwise stay unreaped.
        if (errno != EINTR) return std::nullopt;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

Result<std::string> convert_in_file(int fd, const std::string& path, std::string_view bytes) {
    if (auto st = write_all(fd, bytes); !st.ok())
        return std::move(st).error().context(
            fmt::format("failed to write_all content_u8b to {}", path));
    auto program = find_nkf();
    if (!program.ok()) return std::move(program).error().context("failed to new sidecar nkf");
    auto pid = spawn_nkf(*program, path);
    if (!pid.ok()) return std::move(pid).error().context("failed to spawn nkf");
    auto code = wait_for_nkf_exit(*pid);
    if (!code || *code != 0) return Error("nkf return non 0");
    // Read by path and not through fd, whose position is past the written bytes and whose file nkf
    // may have replaced with a new one.
    auto converted = read_all(path);
    if (!converted.ok())
        return std::move(converted).error().context(fmt::format("failed to read {}", path));
    return converted;
}

}  // namespace

void set_nkf_program(std::optional<std::filesystem::path> program) {
    std::lock_guard lock(program_mutex());
    program_override() = std::move(program);
}

Result<std::string> convert_to_utf8_with_nkf(std::string_view bytes) {
    // The system's temporary folder, read through the guarded environment accessor.
    std::string dir = env::get("TMPDIR").value_or("");
    if (dir.empty()) dir = "/tmp";
    // mkostemp replaces the six X characters in place, so path holds the real name afterwards.
    std::string path = (std::filesystem::path(dir) / "twinscope-nkf-XXXXXX").string();
    // mkstemp creates the file with mode 0600: the text stays private to this user.
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return Error(os_error_text(errno)).context("failed to tempfile::NamedTempFile::new");
    // The result is held back so that closing and unlinking run on failure too.
    auto result = convert_in_file(fd, path, bytes);
    ::close(fd);
    // A leftover file is logged and does not spoil a finished conversion.
    if (::unlink(path.c_str()) != 0)
        TW_LOG_ERROR(kTarget, "failed to remove_file {} {}", path, os_error_text(errno));
    if (!result.ok())
        return Error("failed to convert to utf8 using nkf " + result.error().long_form());
    return result;
}

}  // namespace tw::command::analysis
