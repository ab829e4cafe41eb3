// Helpers over git repositories (libgit2): owning handles, libgit2's last error as text, opening
// a repository bare (plain or from a small cache), the one-time library set-up, and the set-up
// and commit signature of a project's snapshot repository.
#pragma once

#include <git2.h>

#include <memory>
#include <mutex>
#include <string>

#include "util/result.h"
#include "util/time_util.h"

namespace tw::git_util {

// Initialises libgit2 once per process (with a tree cache large enough for big projects);
// every user of libgit2 calls it first.
void init_libgit2();

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Repository = Handle<git_repository, git_repository_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Tree = Handle<git_tree, git_tree_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Object = Handle<git_object, git_object_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Index = Handle<git_index, git_index_free>;
using Config = Handle<git_config, git_config_free>;
using Signature = Handle<git_signature, git_signature_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;

// The text of libgit2's last error on this thread.
std::string last_error();
// The last libgit2 error of this thread, with the context of what failed.
Error git_error(std::string context);

// Opens the repository folder `git_dir` itself (a `.git` folder) as a bare repository: only
// objects and references are read. The error is libgit2's text.
Result<Repository> open_git_dir(const std::string& git_dir);

// Whether `<path>/.git` opens as a bare repository: the folder itself must be a repository (no
// search in parent folders, no following of a `.git` file). A failure is logged at info level.
bool open_bare(const std::string& path);

// A repository opened earlier by open_git_dir_cached, held exclusively for one command.
class Lease {
  public:
    git_repository* get() const { return repo_; }

  private:
    friend Lease make_lease(git_repository*, std::shared_ptr<std::mutex>);
    git_repository* repo_ = nullptr;
    std::shared_ptr<std::mutex> owner_;
    std::unique_lock<std::mutex> lock_;
};

// open_git_dir, reusing the repository of an earlier call while the folder at `git_dir` is
// still the same folder (device, inode and change time). Opening a repository loads its pack
// indexes and configuration, which costs far more than reading one file, and the engine reads
// every file with a call of its own. References are still read from disk on every call, and
// objects written since are found, so a reused repository reads what a fresh one would.
Result<Lease> open_git_dir_cached(const std::string& git_dir);
// Drops every cached repository (for a caller about to delete repositories, and for tests).
void forget_cached_repositories();

// ---- the snapshot repository

inline constexpr const char* kSignatureName = "Twinscope";
// The one committer address of every snapshot commit.
inline constexpr const char* kSignatureEmail = "snapshot@twinscope.invalid";

// Author and committer of snapshot commits: "Twinscope", kSignatureEmail, the clock's whole
// seconds since the epoch, offset +0000. Fails with "failed to duration_since." when the clock
// stands before 1970.
Result<Signature> get_git_signature(const Clock& clock = system_clock());

// Makes `directory_path` (created with its parents) a repository with `core.longpaths` set and
// one empty "Initial commit" on HEAD. An existing `.git` is left alone, except that a
// repository whose HEAD is still unborn gets its initial commit, so that later refreshes, which
// commit on top of HEAD, can work.
Status git_init_if_needed(const std::string& directory_path, const Clock& clock = system_clock());

// "Tree { id: <40 hex digits> }", the tree as snapshot errors name it.
std::string tree_debug_form(const git_oid& id);

}  // namespace tw::git_util
