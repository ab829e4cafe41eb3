/*
 * Opens bare repositories through libgit2 and keeps up to four in a cache for reuse.
 * open_bare_cached looks the path up, compares the folder's present identity with the stored one,
 * opens the repository on a miss, and hands out a lease that locks that one repository.
 * cache_mutex guards the list alone and is released before an entry's own mutex is taken, so
 * waiting for a busy repository does not block other lookups.
 */
#include "command/analysis/git_handles.h"

#include "util/git_util.h"
#include "util/path_util.h"

#include <sys/stat.h>

#include <list>
#include <mutex>

namespace tw::command::analysis::git {

std::string last_error() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown libgit2 error";
}

int open_bare(Repository& repo, const std::string& path) {
    // libgit2 must be initialised before the calls below, git_error_set_str included.
    git_util::init_libgit2();
    // libgit2 would open the prefix before the NUL: another repository than the one named.
    if (auto refused = refuse_nul(path); !refused.ok()) {
        git_error_set_str(GIT_ERROR_INVALID, refused.error().message().c_str());
        repo.reset();
        return GIT_EINVALIDSPEC;
    }
    git_repository* raw = nullptr;
    int rc = git_repository_open_bare(&raw, path.c_str());
    repo.reset(raw);
    return rc;
}

namespace {

// Kept small: a run reads one repository at a time.
constexpr size_t kCacheSize = 4;

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    // A folder deleted and made again can receive the same inode number; the change time tells the
    // two apart.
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

}  // namespace

Lease make_lease(git_repository* repo, std::shared_ptr<std::mutex> owner) {
    Lease lease;
    lease.repo_ = repo;
    // Waits here until any other lease on the same repository has ended.
    lease.lock_ = std::unique_lock<std::mutex>(*owner);
    lease.owner_ = std::move(owner);
    return lease;
}

int open_bare_cached(Lease& lease, const std::string& path) {
    Identity id;
    if (!identity_of(path, id)) {
        Repository repo;
        return open_bare(repo, path);  // fails with libgit2's own error
    }
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(cache_mutex());
        auto& entries = cache();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if ((*it)->path != path) continue;
            if ((*it)->identity == id) {
                entry = *it;
                entries.splice(entries.begin(), entries, it);
            } else {
                // A lease still out on the outdated entry keeps it alive. The loop must stop after
                // this, as the iterator is no longer valid.
                entries.erase(it);
            }
            break;
        }
    }
    if (!entry) {
        entry = std::make_shared<Entry>();
        entry->path = path;
        // Taken before the open: if the folder changes in between, the stored identity no longer
        // matches and the next call opens it afresh.
        entry->identity = id;
        if (int rc = open_bare(entry->repo, path); rc != 0) return rc;
        std::lock_guard lock(cache_mutex());
        auto& entries = cache();
        entries.push_front(entry);
        // With four cached, a new one makes the size 5 and the least recently used entry goes.
        if (entries.size() > kCacheSize) entries.pop_back();
    }
    // The lease keeps the repository alive even if the cache drops it meanwhile.
    auto owner = std::shared_ptr<std::mutex>(entry, &entry->mu);
    lease = make_lease(entry->repo.get(), std::move(owner));
    return 0;
}

void forget_cached_repositories() {
    std::lock_guard lock(cache_mutex());
    // Repositories under lease stay open until their lease ends.
    cache().clear();
}

}  // namespace tw::command::analysis::git
