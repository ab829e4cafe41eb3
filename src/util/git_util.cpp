#include "util/git_util.h"

#include <git2.h>

#include <mutex>

#include "util/log.h"

namespace tw::git_util {

void init_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

bool open_bare(const std::string& path) {
    init_libgit2();
    const std::string repo_path = path.ends_with('/') ? path + ".git" : path + "/.git";
    git_repository* repo = nullptr;
    if (git_repository_open_bare(&repo, repo_path.c_str()) != 0) {
        const git_error* e = git_error_last();
        TW_LOG_INFO("twinscope::util::git_util",
                    "failed to open_bare git repository. error:{} path:[{}]",
                    e && e->message ? e->message : "unknown error", repo_path);
        return false;
    }
    git_repository_free(repo);
    return true;
}

}  // namespace tw::git_util
