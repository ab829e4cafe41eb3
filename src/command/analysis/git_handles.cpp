#include "command/analysis/git_handles.h"

#include <mutex>

namespace tw::command::analysis::git {

void init() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

std::string last_error() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown libgit2 error";
}

int open_bare(Repository& repo, const std::string& path) {
    init();
    git_repository* raw = nullptr;
    int rc = git_repository_open_bare(&raw, path.c_str());
    repo.reset(raw);
    return rc;
}

}  // namespace tw::command::analysis::git
