/*
 * Turns a command line into an analysis run and a process exit code. One table of option rules
 * sets up the CLI11 parser and shapes its result into JSON, with a string for a single value and
 * an array for a list. read_cli_analysis_args checks that JSON and makes the output folder, then a
 * detached thread does the run and reports its code through a callback. The thread first records
 * the code in a process-wide verdict, where another thread can wait for it. Parse errors are
 * detailed in the log, while the caller gets only a general error.
 */
#include "util/cli_util.h"

#include <sys/stat.h>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/log.h"
#include "util/os_error.h"
#include "util/standard_output.h"
#include "util/text_util.h"

namespace tw::cli_util {
namespace {

namespace fs = std::filesystem;

// One row per option. The name has no leading dashes and is also the key in the JSON arguments.
struct OptionRule {
    const char* name;
    bool required;
    bool many;
    std::vector<std::string> allowed;  // empty: any value
};

// Parser keeps pointers to these rows, so the vector must outlive it and stay unchanged once
// built.
const std::vector<OptionRule>& cli_analysis_options() {
    static const std::vector<OptionRule> options{
        {"target-path", true, false, {}},
        {"copy-to-local-git", true, false, {"0", "1"}},
        {"language",
         true,
         true,
         {"cf", "csharp", "java", "python", "js", "php", "vbdotnet", "rust"}},
        {"cli-output-dir-path", true, false, {}},
        {"disable-one-side-mod", false, false, {"0", "1"}},
    };
    return options;
}

// The definition, with the values it collects.
struct Parser {
    CLI::App app{"", "Twinscope"};
    CLI::App* cli_analysis = nullptr;
    bool autostart = false;
    std::vector<std::pair<const OptionRule*, CLI::Option*>> options;

    Parser() {
        // Called without a name, this removes CLI11's built-in help flag, so --help is refused
        // like an unknown option.
        app.set_help_flag();
        // The flag can be given but not switched off: =false after its name is refused.
        app.add_flag(kAutostart, autostart)->disable_flag_override();
        app.require_subcommand(0, 1);
        cli_analysis = app.add_subcommand(kCliAnalysis);
        cli_analysis->set_help_flag();
        for (const OptionRule& rule : cli_analysis_options()) {
            CLI::Option* opt = cli_analysis->add_option(std::string("--") + rule.name);
            if (rule.many) {
                // One mention takes one or more values: "--language cf java" yields both.
                opt->expected(1, CLI::detail::expected_max_vector_size);
                opt->allow_extra_args();
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            } else {
                opt->expected(1);
                // A second mention is an error; neither value silently wins.
                opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
            }
            // Demanded only when the subcommand is given, so a start without it still parses.
            if (rule.required) opt->required();
            // The match is exact and made for each value: "CF" is refused, and so is "cf go"
            // because of its second value.
            if (!rule.allowed.empty()) opt->check(CLI::IsMember(rule.allowed));
            options.emplace_back(&rule, opt);
        }
    }

    // Parses argv (program name first); throws CLI::ParseError on a refusal.
    CliMatches parse(const std::vector<std::string>& argv) {
        // Skips the program name; an empty argv gives an empty list instead of stepping past the
        // end.
        std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
        refuse_repeated_lists(rest);
        std::reverse(rest.begin(), rest.end());  // the parser consumes from the back
        app.parse(rest);
        CliMatches m;
        m.autostart = autostart;
        if (cli_analysis->parsed()) m.subcommand = subcommand();
        return m;
    }

    // Like every option, one that takes several values may be given once; the parser would join
    // the lists of "--language cf --language java" instead of refusing the second.
    static void refuse_repeated_lists(const std::vector<std::string>& args) {
        for (const OptionRule& rule : cli_analysis_options()) {
            if (!rule.many) continue;
            const std::string name = std::string("--") + rule.name;
            // Counts mentions, not values: "--language cf java" gives 1, while "--language=cf
            // --language java" gives 2 and is refused. Matching the name with "=" leaves out
            // longer names that begin the same way.
            auto given = std::count_if(args.begin(), args.end(), [&](const std::string& a) {
                return a == name || a.starts_with(name + "=");
            });
            if (given > 1)
                throw CLI::ArgumentMismatch(name + ": given more than once",
                                            CLI::ExitCodes::ArgumentMismatch);
        }
    }

    // An option that was not given gets no key, which is how the readers below tell it from an
    // empty value.
    CliSubcommand subcommand() const {
        CliSubcommand sub{kCliAnalysis};
        for (const auto& [rule, opt] : options) {
            if (opt->count() == 0) continue;
            const auto& values = opt->results();
            if (rule->many)
                sub.args[rule->name] = values;
            else
                sub.args[rule->name] = values.empty() ? std::string() : values.back();
        }
        return sub;
    }
};

// Where the worker's exit code waits for the main thread, which may see its event loop end
// while the run is still deciding.
struct Verdict {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> code;
};
Verdict& verdict() {
    static Verdict v;
    return v;
}
void decide_exit_code(int code) {
    Verdict& v = verdict();
    {
        std::lock_guard lock(v.mu);
        // The first code stands; later ones are ignored.
        if (!v.code) v.code = code;
    }
    v.cv.notify_all();
}

// A failed option check, logged where it arises.
Error option_error(std::string text) {
    TW_LOG_ERROR(kTarget, "{}", text);
    return Error(std::move(text));
}

Result<std::string> text_option(const Json& options, const std::string& name) {
    auto it = options.find(name);
    if (it == options.end()) return option_error("ERROR: " + name + " not found");
    if (!it->is_string()) return option_error("ERROR: set " + name + " as string value");
    return it->get<std::string>();
}

// Elements that are not strings are skipped: [1, "cf"] gives just "cf". An array without strings
// gives an empty list, which read_cli_analysis_args refuses.
Result<std::vector<std::string>> language_option(const Json& options) {
    auto it = options.find("language");
    if (it == options.end()) return option_error("ERROR: language not found");
    if (!it->is_array()) return option_error("ERROR: set language as string value");
    std::vector<std::string> languages;
    for (const Json& v : *it)
        if (v.is_string()) languages.push_back(v.get<std::string>());
    return languages;
}

// Creates `dir` with its missing parents; an existing folder is fine. The error is the one of
// the creation that failed, so a file in the folder's place answers "File exists".
std::error_code create_dir_all(const fs::path& dir) {
    std::error_code ec;
    // A bare relative name has no parent to create.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return ec;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    // Saved at once, because the is_directory call below may change errno.
    const int err = errno;
    // is_directory follows links, so a link to a folder passes too.
    if (err == EEXIST && fs::is_directory(dir, ec)) return {};
    return std::error_code(err, std::generic_category());
}

// `<parent>/twinscope-cli-output`, created with its missing parents; an existing one is kept.
Result<std::string> create_output_dir(const std::string& parent) {
    const fs::path dir = fs::path(parent) / kOutputFolderName;
    const std::string text = utf8_lossy(dir.native());
    if (std::error_code ec = create_dir_all(dir))
        return option_error("failed to create output dir. [" + text + "]. " + os_error_text(ec));
    return text;
}

}  // namespace

// ParseError derives from std::exception, so its handler must come first for the exit code to
// reach the log.
Result<CliMatches> get_cli_matches(const std::vector<std::string>& argv) {
    Parser parser;
    try {
        return parser.parse(argv);
    } catch (const CLI::ParseError& e) {
        TW_LOG_ERROR(kTarget, "ParseError {{ exit_code: {}, message: \"{}\" }}", e.get_exit_code(),
                     e.what());
    } catch (const std::exception& e) {
        TW_LOG_ERROR(kTarget, "command line refused: {}", e.what());
    }
    return Error("error");
}

namespace {

// Whether the command line names the subcommand; nothing when it does not parse.
std::optional<bool> names_subcommand(const std::vector<std::string>& argv) {
    Parser parser;
    try {
        return parser.parse(argv).subcommand.has_value();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// A command line that does not parse counts as command-line mode. The subcommand without its
// --target-path gives true here but false from cli_analysis_requested; a start without arguments
// gives false from both.
bool cli_mode_requested(const std::vector<std::string>& argv) {
    return names_subcommand(argv).value_or(true);
}

bool cli_analysis_requested(const std::vector<std::string>& argv) {
    return names_subcommand(argv).value_or(false);
}

std::string cli_usage() {
    // Written out by hand, not built from the option table, so a changed option may need an edit
    // in both places.
    return "\n\n--------------------\n"
           "usage: Twinscope cli-analysis --target-path [target path to analyze] "
           "--copy-to-local-git [0 or 1] --language [language( language language) ex. "
           "--language cf csharp] --cli-output-dir-path [dir path to put output]\n";
}

void print_cli_usage() {
    standard_output::write(cli_usage());
}

Result<CliAnalysisArgs> read_cli_analysis_args(const Json& options) {
    CliAnalysisArgs args;
    TW_ASSIGN_OR_RETURN(args.target_path, text_option(options, "target-path"));
    TW_ASSIGN_OR_RETURN(std::string copy, text_option(options, "copy-to-local-git"));
    args.copy_to_local_git = copy == "1";
    TW_ASSIGN_OR_RETURN(args.languages, language_option(options));
    TW_ASSIGN_OR_RETURN(std::string out_parent, text_option(options, "cli-output-dir-path"));
    if (args.languages.empty()) return Error("no valid languages found.");
    // Made after the checks that can refuse the options, so a refused command line leaves no new
    // folder behind.
    TW_ASSIGN_OR_RETURN(args.cli_output_dir_path, create_output_dir(out_parent));
    auto disable = options.find("disable-one-side-mod");
    // This option may be left out: a missing key, or a value other than the string "1", means
    // false.
    args.disable_one_side_mod = disable != options.end() && disable->is_string() && *disable == "1";
    return args;
}

// Returns without waiting for the run. Refused options end the process with code 1 from the
// calling thread; otherwise the worker calls exit_process.
void run_cli_analysis(const ExitProcess& exit_process, CliSubcommand subcommand, CliRun run) {
    auto args = read_cli_analysis_args(subcommand.args);
    if (!args) {
        TW_LOG_ERROR(kTarget, "{}", args.error().debug_form());
        print_cli_usage();
        exit_process(1);
        return;
    }
    TW_LOG_INFO(kTarget, "cli mode started.");
    TW_LOG_INFO(kTarget, "{} {}", subcommand.name, dump_json(subcommand.args));
    try {
        // exit_process is copied into the thread while args and run are moved, so the handler
        // below can still call it when the thread does not start.
        std::thread(cli_analysis_thread, exit_process, std::move(args).value(), std::move(run))
            .detach();
    } catch (const std::system_error& e) {
        // Without its worker the process would stay up doing nothing.
        TW_LOG_ERROR(kTarget, "failed to start the command-line analysis thread: {}", e.what());
        exit_process(1);
    }
}

// Takes its parameters by value, since it goes on after the call that started it has returned.
void cli_analysis_thread(ExitProcess exit_process, CliAnalysisArgs args, CliRun run) {
    auto done = run(args);
    if (!done) TW_LOG_ERROR(kTarget, "{}", done.error().debug_form());
    const int code = done ? 0 : 1;
    // Recorded before exit_process is called, so that a main thread whose event loop ends because
    // of that call already finds the code in await_cli_exit_code.
    decide_exit_code(code);
    exit_process(code);
}

std::optional<int> await_cli_exit_code(std::chrono::milliseconds timeout) {
    Verdict& v = verdict();
    std::unique_lock lock(v.mu);
    // The condition is tested under the lock before any waiting, so a code decided earlier returns
    // at once. After the timeout the result is empty. Reading does not clear the code, so a
    // further call gets it again.
    v.cv.wait_for(lock, timeout, [&] { return v.code.has_value(); });
    return v.code;
}

}  // namespace tw::cli_util
