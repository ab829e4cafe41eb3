#include "util/git_util.h"

#include <git2.h>

#include <mutex>

#include "util/log.h"

namespace tw::git_util {

void init_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // The engine looks every file up from the root: keep the folder trees of large
        // projects in the object cache (by default trees over 4 KiB are inflated each time).
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, size_t(1) << 20);
    });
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
