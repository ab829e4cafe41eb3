/*
 * Splits a comma-separated list of language codes, looks each item up in a fixed table and
 * compiles the patterns found, stopping at the first compile error.
 */
#include "project_analysis_handler/target_files.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace tw::project_analysis_handler {

namespace {

constexpr std::string_view kGitignorePattern = R"(^\.gitignore$)";
constexpr std::string_view kExcludePattern = R"(^\.git$)";

struct Language {
    std::string_view code;
    std::string_view pattern;
};

// A code must not contain a comma, since the list is split there before the lookup.
constexpr std::array<Language, 10> kLanguages{{
    {"cf", R"(^.*\.(c|h|C|CC|cc|cpp|cxx|hpp|cu|cuh|m)$)"},
    {"js", R"(^.*\.(js|jsx|ts|tsx|vue)$)"},
    {"php", R"(^.*\.(php)$)"},
    {"rb", R"(^.*\.(rb)$)"},
    {"java", R"(^.*\.(java)$)"},
    {"csharp", R"(^.*\.(cs)$)"},
    {"vbdotnet", R"(^.*\.(vb)$)"},
    {"fpga", R"(^.*\.(vhd|vhdl|v|sv)$)"},
    {"python", R"(^.*\.(py)$)"},
    {"rust", R"(^.*\.(rs)$)"},
}};

}  // namespace

Result<TargetPatterns> get_target_regex(std::string_view languages) {
    TargetPatterns patterns;
    TW_ASSIGN_OR_RETURN(auto gitignore, NamePattern::compile(std::string(kGitignorePattern)));
    patterns.push_back(std::move(gitignore));
    while (true) {
        std::size_t comma = languages.find(',');
        // Without a comma, npos makes substr take the whole rest: "cf,js" gives "cf", then "js".
        // An empty list gives one empty item, which matches no code.
        std::string_view item = languages.substr(0, comma);
        for (const auto& lang : kLanguages) {
            if (lang.code != item) continue;
            TW_ASSIGN_OR_RETURN(auto p, NamePattern::compile(std::string(lang.pattern)));
            patterns.push_back(std::move(p));
        }
        // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would never end.
        if (comma == std::string_view::npos) break;
        languages.remove_prefix(comma + 1);
    }
    return patterns;
}

Result<NamePattern> make_exclude_regex() {
    return NamePattern::compile(std::string(kExcludePattern));
}

}  // namespace tw::project_analysis_handler
