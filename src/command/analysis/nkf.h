// Conversion of text in an unknown Japanese encoding to UTF-8 through the nkf program, which
// guesses the input encoding itself. The bytes go through a temporary file that only the owner
// can read and that is always removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tw::command::analysis {

// Runs `nkf -w -x -m0 --overwrite TMPFILE` and returns the converted bytes. Error texts name
// the failed step ("failed to convert to utf8 using nkf ..." for all but the temporary file).
Result<std::string> convert_to_utf8_with_nkf(std::string_view bytes);

// The nkf program used: by default `nkf` beside the running executable, else /usr/bin/nkf.
// Tests point it elsewhere; nullopt restores the default.
void set_nkf_program(std::optional<std::filesystem::path> program);

}  // namespace tw::command::analysis
