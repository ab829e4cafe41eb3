// Owning handles over libgit2 objects, and libgit2's last error as text.
#pragma once

#include <git2.h>

#include <memory>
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

// Initialises libgit2 once for the process.
void init();
// The text of libgit2's last error on this thread.
std::string last_error();
// Opens `path` as a bare repository: only objects and references are read.
int open_bare(Repository& repo, const std::string& path);

}  // namespace tw::command::analysis::git
