// The command line: the flag `--autostart` (the start-at-login launch argument) and the
// subcommand `cli-analysis`, which analyses one folder without the user interface.
// get_cli_matches parses the process's arguments against that definition; print_cli_usage
// writes the usage block a refused command line ends with.
#pragma once

#include <functional>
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

// Two empty lines, 20 "-" and the usage line, each ending in a line feed.
std::string cli_usage();
void print_cli_usage();

// Ends the process at once with the code (start-up passes the application's exit).
using ExitProcess = std::function<void(int code)>;

// Starts the command-line analysis of `subcommand` and returns to start-up, or ends the process
// with exit code 1. The analysis itself is not part of this build yet: it logs so and ends the
// process with exit code 1.
void run_cli_analysis(const ExitProcess& exit_process, CliSubcommand subcommand);

}  // namespace tw::cli_util
