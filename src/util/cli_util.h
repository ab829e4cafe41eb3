// The command line: the flag `--autostart` (the start-at-login launch argument) and the
// subcommand `cli-analysis`, which analyses one folder without the user interface.
// get_cli_matches parses the process's arguments against that definition; print_cli_usage
// writes the usage block a refused command line ends with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json_util.h"
#include "util/result.h"

namespace tw::cli_util {

inline constexpr const char* kTarget = "twinscope::util::cli_util";
inline constexpr const char* kCliAnalysis = "cli-analysis";
inline constexpr const char* kAutostart = "--autostart";

// A parsed subcommand: its name and its options by name, each a JSON text, or a list of texts
// for `language`. Options not given are absent.
struct CliSubcommand {
    std::string name;
    Json args = Json::object();
};

struct CliMatches {
    bool autostart = false;
    std::optional<CliSubcommand> subcommand;
};

// Parses `argv` (program name first). On a refusal logs the parser's message at level error
// and fails with "error".
Result<CliMatches> get_cli_matches(const std::vector<std::string>& argv);

// Whether a start with `argv` is a command-line start: `cli-analysis` given, or a command line
// that does not parse (which ends as one). Logs nothing.
bool cli_mode_requested(const std::vector<std::string>& argv);
// Whether `argv` parses and gives `cli-analysis`: a start that goes on to replace the stored
// projects. Logs nothing.
bool cli_analysis_requested(const std::vector<std::string>& argv);

// Two empty lines, 20 "-" and the usage line, each ending in a line feed.
std::string cli_usage();
void print_cli_usage();

// Ends the process at once with the code (start-up passes the application's exit).
using ExitProcess = std::function<void(int code)>;

// The checked options of a command-line analysis.
struct CliAnalysisArgs {
    std::string target_path;  // as given
    bool copy_to_local_git = false;
    std::vector<std::string> languages;  // in the order given, duplicates kept
    std::string cli_output_dir_path;     // the created `twinscope-cli-output` folder
    bool disable_one_side_mod = false;
};

inline constexpr const char* kOutputFolderName = "twinscope-cli-output";

// Reads and checks the options and creates the output folder (parents included). Each failure
// names the option, or the folder and the system's error; those of the option checks and the
// folder are logged where they arise.
Result<CliAnalysisArgs> read_cli_analysis_args(const Json& options);

// The analysis itself, from the option values to the end of its one run.
using CliRun = std::function<Status(const CliAnalysisArgs&)>;

// Checks the options, then starts `run` on a detached worker thread that ends the process with
// exit code 0 after a success and 1 after a failure. A bad option or output folder ends the
// process with exit code 1 and the usage block, without starting anything.
void run_cli_analysis(const ExitProcess& exit_process, CliSubcommand subcommand, CliRun run);

// The worker thread's body: runs, records its exit code for await_cli_exit_code, ends the process.
void cli_analysis_thread(ExitProcess exit_process, CliAnalysisArgs args, CliRun run);

// The exit code the worker decided, once it has; waits at most `timeout`. Nothing when no worker
// has decided by then.
std::optional<int> await_cli_exit_code(std::chrono::milliseconds timeout);

}  // namespace tw::cli_util
