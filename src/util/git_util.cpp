/*
 * Opens libgit2 repositories, reuses a few open ones, and gives a folder a repository with a first
 * commit. open_git_dir_cached() looks the path up in a short list, opens the repository on a miss,
 * and returns a Lease that holds the entry's mutex, so one holder at a time uses that handle. The
 * list has a separate mutex, released before the entry's is taken. git_init_if_needed() creates a
 * repository, or picks up one whose HEAD is unborn, and passes it to make_initial_commit().
 */
#include "util/git_util.h"

#include <sys/stat.h>

#include <list>

#include <fmt/format.h>

#include "util/file_util.h"
#include "util/log.h"
#include "util/path_util.h"
#include "util/text_util.h"

namespace tw::git_util {

void init_libgit2() {
    // libgit2 counts its init calls; the flag keeps this function's share at one, and makes
    // threads that arrive together wait until the cache option is set too.
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // The engine looks every file up from the root: keep the folder trees of large
        // projects in the object cache (by default trees over 4 KiB are inflated each time).
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, size_t(1) << 20);
    });
}

std::string last_error() {
    // libgit2 keeps the last error per thread, so this has to run on the failing thread before
    // another libgit2 call replaces the message.
    const ::git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown libgit2 error";
}

Error git_error(std::string context) {
    return Error(last_error()).context(std::move(context));
}

Result<Repository> open_git_dir(const std::string& git_dir) {
    init_libgit2();
    // libgit2 would open the prefix before a NUL: another repository than the one named.
    TW_TRY(refuse_nul(git_dir));
    git_repository* raw = nullptr;
    if (git_repository_open_bare(&raw, git_dir.c_str()) != 0) return Error(last_error());
    return Repository(raw);
}

// Takes the folder that holds `.git`, not the git directory itself. The handle is only a probe and
// closes on return.
bool open_bare(const std::string& path) {
    const std::string repo_path = file_util::join_path(path, ".git");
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

// Tells whether a path still names the same directory. Device and inode catch a replacement; the
// change time also catches a reused inode number, and moves whenever an entry directly inside the
// directory is added, removed or renamed.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// Path and identity are set before the entry is shared and then stay fixed; `mu` guards the use of
// `repo`. A lease can keep an entry alive after it has left the list.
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
            // This drops only the list's reference: a lease still out on the old handle stays
            // valid, while the caller opens the path afresh.
            entries.erase(it);
            return nullptr;
        }
        // splice relinks the node without copying it, so the hit is now at the front and the least
        // recently used entry drifts to the back.
        entries.splice(entries.begin(), entries, it);
        return entries.front();
    }
    return nullptr;
}

void remember(std::shared_ptr<Entry> entry) {
    std::lock_guard lock(cache_mutex());
    auto& entries = cache();
    entries.push_front(std::move(entry));
    // With four entries held, a fifth pushes out the one at the back.
    if (entries.size() > kCacheSize) entries.pop_back();
}

}  // namespace

Lease make_lease(git_repository* repo, std::shared_ptr<std::mutex> owner) {
    Lease lease;
    lease.repo_ = repo;
    // Blocks while another lease on the same entry is out. The mutex is not recursive, so a thread
    // must give up its lease before asking for the same repository again. Locking comes before the
    // move below, which empties `owner`.
    lease.lock_ = std::unique_lock<std::mutex>(*owner);
    lease.owner_ = std::move(owner);
    return lease;
}

Result<Lease> open_git_dir_cached(const std::string& git_dir) {
    Identity id;
    // Read before the repository is opened: if the directory is replaced in between, the entry
    // carries the old identity and the next lookup discards it.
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
    // `owner` points at the mutex but shares the whole entry's reference count, so the mutex and
    // the repository live as long as the lease.
    return make_lease(entry->repo.get(), std::move(owner));
}

void forget_cached_repositories() {
    std::lock_guard lock(cache_mutex());
    cache().clear();
}

// ---- the snapshot repository

namespace {

// The snapshot repository belongs to the analysis run, whose log target it shares.
constexpr const char* kRunLog = "twinscope::project_analysis_handler";

std::string oid_hex(const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    return hex;
}

// The repository of `dir` when its HEAD names no commit yet; none when it names one or when
// `.git` is no repository at all (both are left alone).
Repository open_with_unborn_head(const std::string& dir) {
    git_repository* raw = nullptr;
    // NO_SEARCH keeps libgit2 from climbing to a parent folder's repository, which would otherwise
    // receive the commit.
    if (git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
        return nullptr;
    Repository repo(raw);
    // The call gives 1 for unborn, 0 for a HEAD with a commit and a negative number on error; only
    // 1 lets the set-up go on.
    if (git_repository_head_unborn(repo.get()) != 1) return nullptr;
    return repo;
}

Result<Repository> init_repository(const std::string& dir, const std::string& quoted) {
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // The two MK flags create the folder and its missing parents. Without the BARE flag the
    // repository goes into `.git` inside `dir`.
    opts.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                 GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    git_repository* raw = nullptr;
    if (git_repository_init_ext(&raw, dir.c_str(), &opts) != 0)
        return git_error(fmt::format("failed to Repository::init. path:[{}]", quoted));
    Repository repo(raw);
    git_config* raw_config = nullptr;
    if (git_repository_config(&raw_config, repo.get()) != 0)
        return git_error(fmt::format("failed to repo.config. path:[{}]", quoted));
    Config config(raw_config);
    if (git_config_set_bool(config.get(), "core.longpaths", 1) != 0)
        return git_error("failed to config.set_bool core.longpaths true");
    return repo;
}

// The commit of the index's tree (empty in a fresh repository) with no parent, on HEAD.
Status make_initial_commit(git_repository* repo, const std::string& quoted, const Clock& clock) {
    auto signature = get_git_signature(clock);
    if (!signature) return std::move(signature).error().context("failed to get_git_signature");
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo) != 0)
        return git_error(fmt::format("failed to repo.index. path:{}", quoted));
    Index index(raw_index);
    git_oid tree_id;
    // Stores the index's content as a tree object; the lookup below needs that id because the
    // commit takes a tree handle.
    if (git_index_write_tree(&tree_id, index.get()) != 0)
        return git_error(fmt::format("failed to index.write_tree. path:{}", quoted));
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo, &tree_id) != 0)
        return git_error(
            fmt::format("failed to repo.find_tree. path:{} tree_id:{}", quoted, oid_hex(tree_id)));
    Tree tree(raw_tree);
    TW_LOG_INFO(kRunLog, "repo.commit. {}", quoted);
    git_oid commit_id;
    // Updating "HEAD" with zero parents works only while it is unborn: libgit2 refuses when the
    // branch already has a tip that is not the first parent.
    if (git_commit_create(&commit_id, repo, "HEAD", signature->get(), signature->get(), nullptr,
                          "Initial commit", tree.get(), 0, nullptr) != 0)
        return git_error(fmt::format("failed to repo.commit. path:{} tree:{}", quoted,
                                     tree_debug_form(tree_id)));
    return {};
}

}  // namespace

std::string tree_debug_form(const git_oid& id) {
    return fmt::format("Tree {{ id: {} }}", oid_hex(id));
}

Result<Signature> get_git_signature(const Clock& clock) {
    init_libgit2();
    const auto since_epoch = clock.now().time_since_epoch();
    // Tested before the conversion to whole seconds, which cuts toward zero: half a second before
    // the epoch would otherwise pass as 0.
    if (since_epoch < std::chrono::seconds(0))
        return Error("second time provided was later than self")
            .context("failed to duration_since.");
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    git_signature* raw = nullptr;
    if (git_signature_new(&raw, kSignatureName, kSignatureEmail, seconds, 0) != 0)
        return git_error(fmt::format("failed to Signature::new. time_sec:[{}]", seconds));
    return Signature(raw);
}

Status git_init_if_needed(const std::string& directory_path, const Clock& clock) {
    init_libgit2();
    const std::string git_dir = file_util::join_path(directory_path, ".git");
    const std::string quoted = quoted_path_text(directory_path);
    struct stat st;
    // Anything at `.git` rules out a new repository. One with commits, or something libgit2 cannot
    // open, ends in success with nothing changed, so repeated calls add no second commit.
    if (::stat(git_dir.c_str(), &st) == 0) {
        Repository repo = open_with_unborn_head(directory_path);
        if (!repo) return {};
        // A set-up cut short after the repository was made: finish it.
        TW_LOG_INFO(kRunLog, "HEAD names no commit yet; making the initial commit. {}", quoted);
        return make_initial_commit(repo.get(), quoted, clock);
    }
    TW_LOG_INFO(kRunLog, "Repository::init. {}", quoted);
    TW_ASSIGN_OR_RETURN(Repository repo, init_repository(directory_path, quoted));
    return make_initial_commit(repo.get(), quoted, clock);
}

}  // namespace tw::git_util
