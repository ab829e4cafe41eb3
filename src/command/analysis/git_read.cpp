/*
 * Reads HEAD, commits, folders and files from a repository's .git folder through libgit2 and hands
 * them back as plain records, text or JSON. The work is layered: functions in the unnamed
 * namespace make the libgit2 calls and return the bare error, the get_ and read_ functions log a
 * failure and wrap it with the call's arguments, and the wt_ functions turn the result into JSON.
 * Reads inside a commit open its tree first, then resolve the path to an object whose type is
 * checked before use. The error text has to be fetched right after the failing libgit2 call,
 * before another one replaces it.
 */
#include "command/analysis/git_read.h"

#include <fmt/format.h>

#include "command/analysis/git_handles.h"
#include "command/analysis/text_decode.h"
#include "util/log.h"
#include "util/text_util.h"

namespace tw::command::analysis {
namespace {

constexpr const char* kTarget = "twinscope::command::analysis";

// Holds a repository together with a commit and a tree opened from it. Members are destroyed in
// reverse order, so the tree and the commit are freed before the lease on their repository is
// given up; keep repo first.
struct CommitTree {
    git::Lease repo;
    git::Commit commit;
    git::Tree tree;
};

// Parses the hash and looks up the commit. git_oid_fromstrn pads a short string with zeros, so an
// abbreviated hash such as abc1234 parses but then fails in the lookup: callers must pass the full
// hash.
Result<git::Commit> lookup_commit(git_repository* repo, const std::string& commit_hash) {
    git_oid oid;
    if (git_oid_fromstrn(&oid, commit_hash.data(), commit_hash.size()) != 0)
        return Error(git::last_error());
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &oid) != 0) return Error(git::last_error());
    return git::Commit(commit);
}

Result<CommitTree> open_commit_tree(const std::string& repo_path, const std::string& commit_hash) {
    CommitTree ct;
    if (git::open_bare_cached(ct.repo, repo_path + "/.git") != 0) return Error(git::last_error());
    TW_ASSIGN_OR_RETURN(ct.commit, lookup_commit(ct.repo.get(), commit_hash));
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, ct.commit.get()) != 0) return Error(git::last_error());
    ct.tree.reset(tree);
    return ct;
}

// Walks from the commit's root tree down to path, written like src/util/log.h, and loads the
// object found there, of whatever type. The caller must check the type before casting. commit_hash
// serves the error text alone.
Result<git::Object> entry_object(const CommitTree& ct, const std::string& commit_hash,
                                 const std::string& path) {
    git_tree_entry* entry = nullptr;
    if (git_tree_entry_bypath(&entry, ct.tree.get(), path.c_str()) != 0)
        return Error(fmt::format("can not get git entry: commitHash:[{}] path:[{}] error:[{}]",
                                 commit_hash, path, git::last_error()));
    // An entry found by path is a copy that the caller must free, unlike one fetched by index. It
    // is needed just until the object is loaded.
    git::TreeEntry owned(entry);
    git_object* object = nullptr;
    if (git_tree_entry_to_object(&object, ct.repo.get(), entry) != 0)
        return Error(git::last_error());
    return git::Object(object);
}

// Null and invalid UTF-8 both become an empty string; null is tested first, so the validity check
// never sees it.
std::string utf8_or_empty(const char* text) {
    return text && is_valid_utf8(text) ? text : "";
}

Result<HeadInfo> head_info(const std::string& git_dir) {
    git::Lease repo;
    if (git::open_bare_cached(repo, git_dir) != 0)
        return Error(fmt::format("failed to open git repository: {}. error[{}]", git_dir,
                                 git::last_error()));
    git_reference* raw_ref = nullptr;
    // Fails in a repository without commits, where HEAD names a branch that does not exist yet.
    if (git_repository_head(&raw_ref, repo.get()) != 0) return Error(git::last_error());
    git::Reference ref(raw_ref);
    git_object* raw_commit = nullptr;
    if (git_reference_peel(&raw_commit, ref.get(), GIT_OBJECT_COMMIT) != 0)
        return Error(git::last_error());
    git::Object commit(raw_commit);
    HeadInfo head;
    // git_oid_tostr_s writes to a buffer that later calls on this thread reuse, so the text is
    // copied into the string at once.
    head.commit_hash = git_oid_tostr_s(git_object_id(commit.get()));
    TW_LOG_INFO(kTarget, "commitHash:{}", head.commit_hash);
    head.is_branch = git_reference_is_branch(ref.get()) == 1;
    head.long_name = utf8_or_empty(git_reference_name(ref.get()));
    head.short_name = utf8_or_empty(git_reference_shorthand(ref.get()));
    return head;
}

// Lists one level of a folder, without descending into subfolders. Both src and src/ work, and an
// empty path or a lone slash lists the commit's root tree.
Result<std::vector<GitEntry>> git_entries(const std::string& repo_path,
                                          const std::string& commit_hash,
                                          const std::string& relative_path) {
    std::string folder = relative_path;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    TW_ASSIGN_OR_RETURN(CommitTree ct, open_commit_tree(repo_path, commit_hash));
    // A borrowed pointer: it refers to the tree in ct or to folder_object below, so both must stay
    // alive until the loop ends.
    const git_tree* tree = ct.tree.get();
    git::Object folder_object;
    if (!folder.empty()) {
        TW_ASSIGN_OR_RETURN(folder_object, entry_object(ct, commit_hash, folder));
        if (git_object_type(folder_object.get()) != GIT_OBJECT_TREE)
            return Error(
                fmt::format("not a directory. commitHash:[{}] path:[{}]", commit_hash, folder));
        tree = reinterpret_cast<const git_tree*>(folder_object.get());
    }
    // Makes the paths relative to the root: folder src/util and entry log.h give src/util/log.h,
    // while root entries get no leading slash.
    const std::string prefix = folder.empty() ? "" : folder + "/";
    std::vector<GitEntry> entries;
    const size_t count = git_tree_entrycount(tree);
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Owned by the tree, so it must not be freed.
        const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
        const char* raw_name = git_tree_entry_name(entry);
        // Git stores names as raw bytes; one that is not valid UTF-8 is listed under a fixed word
        // instead of failing the whole listing.
        const std::string name = is_valid_utf8(raw_name) ? raw_name : "UNKNOWN";
        switch (git_tree_entry_type(entry)) {
            case GIT_OBJECT_TREE:
                entries.push_back({prefix + name, true});
                break;
            // Symbolic links are stored as blobs too, so they are listed as files.
            case GIT_OBJECT_BLOB:
                entries.push_back({prefix + name, false});
                break;
            case GIT_OBJECT_COMMIT:  // a submodule
            case GIT_OBJECT_TAG:
                break;
            // An entry of another type ends the listing with an error, and the entries collected
            // so far are dropped.
            default:
                return Error(fmt::format("failed to get kind. name:[{}]", name));
        }
    }
    return entries;
}

// Loads the blob at the path and decodes its bytes with char_encoding. The content comes as stored
// in the object, without checkout filters such as line-end conversion.
Result<std::string> git_file_text(const std::string& repo_path, const std::string& commit_hash,
                                  const std::string& relative_path,
                                  const std::string& char_encoding) {
    TW_ASSIGN_OR_RETURN(CommitTree ct, open_commit_tree(repo_path, commit_hash));
    TW_ASSIGN_OR_RETURN(git::Object object, entry_object(ct, commit_hash, relative_path));
    if (git_object_type(object.get()) != GIT_OBJECT_BLOB)
        return Error(
            fmt::format("not a file. commitHash:[{}] path:[{}]", commit_hash, relative_path));
    auto* blob = reinterpret_cast<const git_blob*>(object.get());
    // The view points into the blob's own memory, so it must be decoded while object is alive. Its
    // length comes from the blob, so zero bytes do not end it.
    std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                           size_t(git_blob_rawsize(blob)));
    return decode_text_bytes(bytes, char_encoding);
}

Result<CommitDetail> commit_detail(const std::string& repo_path, const std::string& commit_hash) {
    git::Lease repo;
    if (git::open_bare_cached(repo, repo_path + "/.git") != 0) return Error(git::last_error());
    TW_ASSIGN_OR_RETURN(git::Commit commit, lookup_commit(repo.get(), commit_hash));
    CommitDetail detail;
    detail.id = git_oid_tostr_s(git_commit_id(commit.get()));
    detail.time_sec = static_cast<int32_t>(git_commit_time(commit.get()));
    detail.message = utf8_or_empty(git_commit_message(commit.get()));
    // The signature is borrowed from commit. It names the author, while time_sec is the
    // committer's time, so after a rebase the two can belong to different people and moments.
    const git_signature* author = git_commit_author(commit.get());
    detail.author = utf8_lossy(author->name) + " <" + utf8_lossy(author->email) + ">";
    return detail;
}

// Logs the failure text once and answers it.
template <class T>
Result<T> fail_logged(std::string text) {
    // Must come before the move below, after which the content of text can no longer be relied on.
    TW_LOG_ERROR(kTarget, "{}", text);
    return Error(std::move(text));
}

}  // namespace

Json to_json(const HeadInfo& head) {
    return Json{{"commitHash", head.commit_hash},
                {"isBranch", head.is_branch},
                {"longName", head.long_name},
                {"shortName", head.short_name}};
}

Json to_json(const GitEntry& entry) {
    return Json{{"relativePath", entry.relative_path}, {"isDirectory", entry.is_directory}};
}

Json to_json(const CommitDetail& detail) {
    return Json{{"id", detail.id},
                {"timeSec", detail.time_sec},
                {"message", detail.message},
                {"author", detail.author}};
}

std::string debug_form(const CommitDetail& detail) {
    return fmt::format("CommitDetail {{ id: {}, time_sec: {}, message: {}, author: {} }}",
                       quoted_text(detail.id), detail.time_sec, quoted_text(detail.message),
                       quoted_text(detail.author));
}

Result<HeadInfo> get_head_info(const std::string& git_dir) {
    auto head = head_info(git_dir);
    if (!head.ok())
        return fail_logged<HeadInfo>(fmt::format("failed to get commit hash {}. error[{}]", git_dir,
                                                 head.error().message()));
    return head;
}

Result<std::vector<GitEntry>> read_git_entries(const std::string& repo_path,
                                               const std::string& commit_hash,
                                               const std::string& relative_path) {
    auto entries = git_entries(repo_path, commit_hash, relative_path);
    if (!entries.ok())
        return fail_logged<std::vector<GitEntry>>(
            fmt::format("failed to get git entries. dir:[{}] commitHash:[{}]. error[{}]",
                        relative_path, commit_hash, entries.error().message()));
    return entries;
}

Result<std::string> read_git_file_as_text(const std::string& repo_path,
                                          const std::string& commit_hash,
                                          const std::string& relative_path,
                                          const std::string& char_encoding) {
    auto text = git_file_text(repo_path, commit_hash, relative_path, char_encoding);
    if (!text.ok())
        return fail_logged<std::string>(fmt::format(
            "failed to read git file. path:[{}] commitHash:[{}]. charEncoding:[{}] error[{}]",
            relative_path, commit_hash, char_encoding, text.error().message()));
    return text;
}

Result<CommitDetail> get_commit_detail(const std::string& repo_path,
                                       const std::string& commit_hash) {
    auto detail = commit_detail(repo_path, commit_hash);
    if (!detail.ok())
        return fail_logged<CommitDetail>(
            fmt::format("failed to get commit detail. path:{} commit:{} error[{}]", repo_path,
                        commit_hash, detail.error().message()));
    // Comes after the failure check, since dereferencing detail needs a value. The line holds the
    // full message and author.
    TW_LOG_INFO(kTarget, "wt_get_commit_detail_: {}", debug_form(*detail));
    return detail;
}

// fullpath must be the .git folder itself, as it goes to the open call unchanged; the other
// commands append /.git to repo_path.
Result<Json> wt_get_head_info(const std::string& fullpath) {
    TW_ASSIGN_OR_RETURN(HeadInfo head, get_head_info(fullpath));
    return to_json(head);
}

Result<Json> wt_read_git_entries(const std::string& repo_path, const std::string& commit_hash,
                                 const std::string& relative_path) {
    TW_ASSIGN_OR_RETURN(auto entries, read_git_entries(repo_path, commit_hash, relative_path));
    // An explicit array, so that a folder with nothing to list gives [].
    Json list = Json::array();
    for (const GitEntry& e : entries) list.push_back(to_json(e));
    return list;
}

Result<Json> wt_read_git_file_as_text(const std::string& repo_path, const std::string& commit_hash,
                                      const std::string& relative_path,
                                      const std::string& char_encoding) {
    TW_ASSIGN_OR_RETURN(std::string text, read_git_file_as_text(repo_path, commit_hash,
                                                                relative_path, char_encoding));
    return Json(std::move(text));
}

Result<Json> wt_get_commit_detail(const std::string& repo_path, const std::string& commit_hash) {
    TW_ASSIGN_OR_RETURN(CommitDetail detail, get_commit_detail(repo_path, commit_hash));
    return to_json(detail);
}

}  // namespace tw::command::analysis
