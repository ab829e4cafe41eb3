// Which files of a project reach its snapshot: the target patterns made from the project's
// language codes (always led by the one for `.gitignore` files), and the exclude pattern that
// keeps every `.git` entry out. A name is tested whole (the last path component only),
// case-sensitively.
#pragma once

#include <string>
#include <string_view>

#include "util/file_util.h"
#include "util/result.h"

namespace tw::project_analysis_handler {

using file_util::NamePattern;
using file_util::TargetPatterns;

// The target patterns for a comma-separated list of language codes: "^\.gitignore$" first,
// then one pattern per known code in the order given. Unknown items add nothing.
Result<TargetPatterns> get_target_regex(std::string_view languages);

// The pattern that matches the name ".git" and nothing else.
Result<NamePattern> make_exclude_regex();

}  // namespace tw::project_analysis_handler
