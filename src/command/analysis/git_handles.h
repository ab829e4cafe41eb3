// Owning handles over libgit2 objects, and libgit2's last error as text.
#pragma once

#include <git2.h>

#include <memory>
#include <mutex>
#include <string>

namespace tw::command::analysis::git {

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

// The text of libgit2's last error on this thread.
std::string last_error();
// Opens `path` as a bare repository: only objects and references are read.
int open_bare(Repository& repo, const std::string& path);

// A repository opened earlier by open_bare_cached, held exclusively for one command.
class Lease {
  public:
    git_repository* get() const { return repo_; }

  private:
    friend Lease make_lease(git_repository*, std::shared_ptr<std::mutex>);
    git_repository* repo_ = nullptr;
    std::shared_ptr<std::mutex> owner_;
    std::unique_lock<std::mutex> lock_;
};

// open_bare, reusing the repository of an earlier call while the folder at `path` is still
// the same folder (device, inode and change time). Opening a repository loads its pack indexes
// and configuration, which costs far more than reading one file, and the engine reads every
// file with a call of its own. References are still read from disk on every call, and objects
// written since are found, so a reused repository reads what a fresh one would.
int open_bare_cached(Lease& lease, const std::string& path);
// Drops every cached repository (for a caller about to delete repositories, and for tests).
void forget_cached_repositories();

}  // namespace tw::command::analysis::git
