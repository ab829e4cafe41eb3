#include "util/git_util.h"

#include <sys/stat.h>

#include <list>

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

std::string last_error() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown libgit2 error";
}

Result<Repository> open_git_dir(const std::string& git_dir) {
    init_libgit2();
    git_repository* raw = nullptr;
    if (git_repository_open_bare(&raw, git_dir.c_str()) != 0) return Error(last_error());
    return Repository(raw);
}

bool open_bare(const std::string& path) {
    const std::string repo_path = path.ends_with('/') ? path + ".git" : path + "/.git";
    auto repo = open_git_dir(repo_path);
    if (!repo) {
        TW_LOG_INFO("twinscope::util::git_util",
                    "failed to open_bare git repository. error:{} path:[{}]",
                    repo.error().message(), repo_path);
    }
    return repo.ok();
}

namespace {

// Kept small: a run reads one repository at a time.
constexpr size_t kCacheSize = 4;

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct Entry {
    std::string path;
    Identity identity;
    Repository repo;
    std::mutex mu;
};

std::mutex& cache_mutex() {
    static std::mutex mu;
    return mu;
}
// Most recently used first.
std::list<std::shared_ptr<Entry>>& cache() {
    static std::list<std::shared_ptr<Entry>> entries;
    return entries;
}

bool identity_of(const std::string& path, Identity& id) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino, st.st_ctim};
    return true;
}

std::shared_ptr<Entry> cached_entry(const std::string& path, const Identity& id) {
    std::lock_guard lock(cache_mutex());
    auto& entries = cache();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->path != path) continue;
        if ((*it)->identity != id) {
            entries.erase(it);
            return nullptr;
        }
        entries.splice(entries.begin(), entries, it);
        return entries.front();
    }
    return nullptr;
}

void remember(std::shared_ptr<Entry> entry) {
    std::lock_guard lock(cache_mutex());
    auto& entries = cache();
    entries.push_front(std::move(entry));
    if (entries.size() > kCacheSize) entries.pop_back();
}

}  // namespace

Lease make_lease(git_repository* repo, std::shared_ptr<std::mutex> owner) {
    Lease lease;
    lease.repo_ = repo;
    lease.lock_ = std::unique_lock<std::mutex>(*owner);
    lease.owner_ = std::move(owner);
    return lease;
}

Result<Lease> open_git_dir_cached(const std::string& git_dir) {
    Identity id;
    const bool known = identity_of(git_dir, id);  // unknown: libgit2 gives the error below
    std::shared_ptr<Entry> entry = known ? cached_entry(git_dir, id) : nullptr;
    if (!entry) {
        entry = std::make_shared<Entry>();
        entry->path = git_dir;
        entry->identity = id;
        TW_ASSIGN_OR_RETURN(entry->repo, open_git_dir(git_dir));
        if (known) remember(entry);
    }
    // The lease keeps the repository alive even if the cache drops it meanwhile.
    auto owner = std::shared_ptr<std::mutex>(entry, &entry->mu);
    return make_lease(entry->repo.get(), std::move(owner));
}

void forget_cached_repositories() {
    std::lock_guard lock(cache_mutex());
    cache().clear();
}

}  // namespace tw::git_util
