#include "util/cli_util.h"

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

#include "util/log.h"

namespace tw::cli_util {
namespace {

struct OptionRule {
    const char* name;
    bool required;
    bool many;
    std::vector<std::string> allowed;  // empty: any value
};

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
        app.set_help_flag();
        app.add_flag(kAutostart, autostart)->disable_flag_override();
        app.require_subcommand(0, 1);
        cli_analysis = app.add_subcommand(kCliAnalysis);
        cli_analysis->set_help_flag();
        for (const OptionRule& rule : cli_analysis_options()) {
            CLI::Option* opt = cli_analysis->add_option(std::string("--") + rule.name);
            if (rule.many) {
                opt->expected(1, CLI::detail::expected_max_vector_size);
                opt->allow_extra_args();
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            } else {
                opt->expected(1);
                opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
            }
            if (rule.required) opt->required();
            if (!rule.allowed.empty()) opt->check(CLI::IsMember(rule.allowed));
            options.emplace_back(&rule, opt);
        }
    }

    // Parses argv (program name first); throws CLI::ParseError on a refusal.
    CliMatches parse(const std::vector<std::string>& argv) {
        std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
        std::reverse(rest.begin(), rest.end());  // the parser consumes from the back
        app.parse(rest);
        CliMatches m;
        m.autostart = autostart;
        if (cli_analysis->parsed()) m.subcommand = subcommand();
        return m;
    }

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

}  // namespace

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

bool cli_mode_requested(const std::vector<std::string>& argv) {
    Parser parser;
    try {
        return parser.parse(argv).subcommand.has_value();
    } catch (const std::exception&) {
        return true;
    }
}

std::string cli_usage() {
    return "\n\n--------------------\n"
           "usage: Twinscope cli-analysis --target-path [target path to analyze] "
           "--copy-to-local-git [0 or 1] --language [language( language language) ex. "
           "--language cf csharp] --cli-output-dir-path [dir path to put output]\n";
}

void print_cli_usage() {
    fmt::print("{}", cli_usage());
    std::fflush(stdout);
}

void run_cli_analysis(const ExitProcess& exit_process, CliSubcommand subcommand) {
    TW_LOG_ERROR(kTarget,
                 "the command-line analysis is not available in this build; nothing was "
                 "analysed. arguments: {}",
                 dump_json(subcommand.args));
    exit_process(1);
}

}  // namespace tw::cli_util
