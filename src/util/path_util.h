// The one conversion of outside text (command arguments, environment values, options, server
// listings) into a path. A NUL byte would silently cut the path where the system reads it, so
// that an action meant for one path lands on a prefix of it: such a text is refused instead.
// Also the one lexical form of a path and the test whether one path lies within another.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace tw {

// The text as a path; fails with "path \"…\\0…\" holds a NUL byte" when it holds one.
Result<std::filesystem::path> path_from_text(std::string_view text);
// The same check for a text kept as text (an SSH path passed on to the server).
Status refuse_nul(std::string_view text);

// Whether a name from a server's folder listing names one entry of that folder, so that it may
// be joined to a local folder: not empty, ".", "..", and without "/" or NUL.
bool is_plain_remote_name(std::string_view name);

// The path written one way: no "//", no "." component, no trailing "/" ("/x//./demo/." gives
// "/x/demo"; "/" stays "/", a path of nothing but "." components gives ".", and an empty path
// stays empty). ".." is kept: what it leads to depends on the links on the way, which a lexical
// form cannot know.
std::string lexical_path_form(std::string_view path);

// Whether `inner` is `outer` or lies below it, comparing whole components; both are taken as
// given, so callers pass them in one form (both resolved, say).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tw
