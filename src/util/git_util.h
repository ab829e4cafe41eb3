// Helpers over git repositories (libgit2).
#pragma once

#include <string>

namespace tw::git_util {

// Initialises libgit2 once per process (with a tree cache large enough for big projects);
// every user of libgit2 calls it first.
void init_libgit2();

// Whether `<path>/.git` opens as a bare repository: the folder itself must be a repository (no
// search in parent folders, no following of a `.git` file). A failure is logged at info level.
bool open_bare(const std::string& path);

}  // namespace tw::git_util
