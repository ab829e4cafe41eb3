// Child and sidecar processes, always started from an argument vector (never through a shell).
// They inherit the user's umask, which the program keeps: what it keeps for itself it makes
// private by the modes it creates with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tw::shell::process {

struct Options {
    std::optional<std::filesystem::path> cwd;
    // run() only: how long to wait for the child. When it is still running then, run() answers
    // with what it has collected and the child is reaped in the background.
    std::optional<std::chrono::milliseconds> time_limit{};
    // run() only: each stream keeps the last this many bytes (the end holds an error's text);
    // the rest is read and discarded, so a child printing without end costs no memory.
    size_t max_output_bytes = 64u << 10;
};

struct Output {
    int exit_code;    // 128 + signal number when the child was killed by a signal
    std::string out;  // the tail of each stream, whole characters from its first byte
    std::string err;
    bool timed_out = false;  // still running at the time limit; exit_code is then -1
};

// Runs argv[0] (looked up in PATH when it has no "/") with the rest as its arguments, waits for
// it, and collects the tails of its standard output and error. Fails when it cannot be started:
// "failed to start {argv[0]}" above the system's error.
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// A started child that keeps running on its own; its standard streams are the program's.
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();  // does not wait: a child still running keeps running (and is reaped by wait())
    pid_t pid() const { return pid_; }
    Result<int> wait();  // the exit code, as in Output
    Status kill(int signal_number);

  private:
    friend Result<Child> spawn(const std::vector<std::string>&, const Options&);
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

Result<Child> spawn(const std::vector<std::string>& argv, const Options& options = {});

// A sidecar program shipped beside the executable.
Result<std::filesystem::path> sidecar_path(const std::string& name);

}  // namespace tw::shell::process
