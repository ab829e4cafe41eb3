#include "project_analysis_handler/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "entities/project_ignore_rule.h"
#include "project_analysis_handler/target_files.h"
#include "util/enc_util.h"
#include "util/file_util.h"
#include "util/gitignore.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/posix_file.h"
#include "util/sftp_copy.h"
#include "util/snapshot_dir.h"
#include "util/text_util.h"

namespace tw::project_analysis_handler {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "twinscope::project_analysis_handler";
constexpr const char* kCommitMessage = "Detect and track code clones";

std::string q(const std::string& path) {
    return quoted_path_text(path);
}

using git_util::git_error;

Error os_error(int err, std::string context) {
    return Error(os_error_text(err)).context(std::move(context));
}

// ---- emptying

// Removes every top-level entry but the `.git` folder. Entries are classified without following
// links, so a link is removed as itself and whatever it points at stays.
Status empty_work_tree(const std::string& dir) {
    TW_LOG_INFO(kLog, "fs::read_dir. {}", q(dir));
    DIR* d = ::opendir(dir.c_str());
    if (!d) return os_error(errno, fmt::format("failed to fs::read_dir. {}", q(dir)));
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return os_error(err, "failed to get entry");

    TW_LOG_INFO(kLog, "removing files and dirs...");
    for (const auto& name : names) {
        const std::string path = file_util::join_path(dir, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return os_error(errno, "failed to get entry");
        if (S_ISDIR(st.st_mode)) {
            if (name == ".git") continue;
            if (Status removed = remove_entry(path); !removed)
                return std::move(removed).error().context(
                    fmt::format("failed to fs::remove_dir_all. {}", q(path)));
        } else if (::unlink(path.c_str()) != 0) {
            return os_error(errno, fmt::format("failed to fs::remove_file. {}", q(path)));
        }
    }
    return {};
}

// ---- leftovers

// Removes the lock files an earlier run left in the snapshot repository `dir`/.git when it was
// cut off (a kill, a power cut) between taking and letting go of one: `index.lock`, `HEAD.lock`,
// `config.lock`, a branch's or its log's lock. libgit2 takes each for one write and lets go of
// it before it returns, and no one else writes this repository: one copy of the program runs per
// cache folder and runs one analysis at a time, so a lock found before a run starts has no live
// holder. Object files are written elsewhere under temporary names, and are left alone.
void clear_stale_locks(const std::string& dir) {
    const fs::path git_dir = fs::path(dir) / ".git";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(git_dir, ec))) return;
    for (fs::recursive_directory_iterator it(git_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        if (it.depth() == 0 && path.filename() == "objects") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || path.extension() != ".lock")
            continue;
        if (::unlink(path.c_str()) == 0)
            TW_LOG_WARN(kLog, "removed {}, left by a run that was cut off", q(path.string()));
        else
            TW_LOG_WARN(kLog, "failed to remove {}, left by a run that was cut off: {}",
                        q(path.string()), os_error_text(errno));
    }
}

// ---- copying

struct Selection {
    file_util::TargetPatterns targets;
    file_util::NamePattern exclude;
    std::vector<std::string> ignore_lines;  // the project's rules, newest first, then ".git"
    std::vector<gitignore::Gitignore> matchers;
};

Result<Selection> make_selection(const db::DbPool& pool, const entities::Project& project) {
    Selection s;
    TW_LOG_INFO(kLog, "creating target_regex_vec");
    TW_ASSIGN_OR_RETURN(s.targets,
                        get_target_regex(project.languages).context("failed to get_target_regex"));
    TW_LOG_INFO(kLog, "creating exclude_regex");
    TW_ASSIGN_OR_RETURN(s.exclude, make_exclude_regex().context("failed to create regex"));
    TW_LOG_INFO(kLog, "getting project_ignore_rule_vec");
    TW_ASSIGN_OR_RETURN(
        auto rules, entities::project_ignore_rule::get_all_by_project_id(pool, project.id)
                        .context(fmt::format("failed to get_all_by_project_id. [{}]", project.id)));
    for (auto& rule : rules) s.ignore_lines.push_back(std::move(rule.path));
    s.ignore_lines.emplace_back(".git");
    TW_LOG_INFO(kLog, "creating gitignore_builder");
    // A rule the matcher cannot read is left out of it; it still goes into `.gitignore`.
    s.matchers.push_back(gitignore::from_lines(project.original_directory_path, s.ignore_lines));
    return s;
}

Status copy_local(EventEmitter& app_handle, const entities::Project& project, const Selection& s,
                  const StopCheck& stop) {
    const std::string& src = project.original_directory_path;
    const std::string& dst = project.directory_path;
    TW_LOG_INFO(kLog, "copy_dir_to_dir_using_ignore. src:{} dst:{}", q(src), q(dst));
    auto copied = file_util::copy_dir_to_dir_using_ignore(app_handle, src, dst, &s.targets,
                                                          &s.exclude, s.matchers, 0, stop);
    if (!copied)
        return std::move(copied).error().context(
            fmt::format("failed to copy_dir_to_dir. src:[{}] dst:[{}]", q(src), q(dst)));
    return {};
}

// Overwrites a decrypted secret before its memory is given back.
struct Secret {
    std::string text;
    ~Secret() { std::fill(text.begin(), text.end(), '\0'); }
};

Result<ssh::Session> open_session(const entities::Project& project,
                                  std::chrono::milliseconds timeout) {
    auto method = entities::ssh_auth_method_from_db_text(project.ssh_auth_method);
    if (!method)
        return std::move(method).error().context("failed to parse project.ssh_auth_method");
    Secret secret, passphrase;
    const bool is_password = *method == entities::ProjectSshAuthMethodEnum::Password;
    if (is_password) {
        TW_ASSIGN_OR_RETURN(
            secret.text, enc_util::aes256_dec_hex_str_to_str(project.ssh_password)
                             .context("failed to aes256_dec_hex_str_to_str project.ssh_password"));
    } else {
        TW_ASSIGN_OR_RETURN(secret.text,
                            enc_util::aes256_dec_hex_str_to_str(project.ssh_private_key)
                                .context("failed to aes256_dec_hex_str_to_str ssh_private_key"));
        TW_ASSIGN_OR_RETURN(
            passphrase.text,
            enc_util::aes256_dec_hex_str_to_str(project.ssh_private_key_password)
                .context("failed to aes256_dec_hex_str_to_str ssh_private_key_password"));
    }
    return file_util::get_ssh_sess(project.ssh_host_address, project.ssh_port, project.ssh_username,
                                   is_password, secret.text, passphrase.text, timeout)
        .context("failed to get_ssh_sess");
}

Status copy_remote(EventEmitter& app_handle, const entities::Project& project, const Selection& s,
                   std::chrono::milliseconds timeout, const StopCheck& stop) {
    TW_ASSIGN_OR_RETURN(ssh::Session session, open_session(project, timeout));
    TW_ASSIGN_OR_RETURN(ssh::Sftp sftp, session.open_sftp().context("failed to sess.sftp"));
    const std::string& src = project.original_directory_path;
    const std::string& dst = project.directory_path;
    TW_LOG_INFO(kLog, "ssh_copy_dir_to_dir_using_ignore. src:{} dst:{}", q(src), q(dst));
    auto copied = file_util::ssh_copy_dir_to_dir_using_ignore(
        app_handle, sftp, src, dst, &s.targets, &s.exclude, s.matchers, 0, stop);
    if (!copied)
        return std::move(copied).error().context(
            fmt::format("failed to ssh_copy_dir_to_dir. src:[{}] dst:[{}]", q(src), q(dst)));
    return {};
}

// ---- .gitignore

// The previous `.gitignore` of the work tree (normally the one just copied), removed; a folder
// of that name is removed with its contents and gives no text.
Result<std::string> take_previous_gitignore(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::string();
    TW_LOG_INFO(kLog, "gitignore_file_path_buf.exists. backup and removing existing .gitignore");
    if (S_ISDIR(st.st_mode)) {
        if (Status removed = remove_entry(path); !removed)
            return std::move(removed).error().context(
                fmt::format("failed to fs::remove_dir_all {}", q(path)));
        return std::string();
    }
    auto fd = open_for_reading(path);
    if (!fd) return std::move(fd).error().context(fmt::format("failed to File::open {}", q(path)));
    auto text = read_opened_file(fd->get());
    if (text && !is_valid_utf8(*text)) text = Error("stream did not contain valid UTF-8");
    if (!text)
        return std::move(text).error().context(fmt::format("failed to read_to_string {}", q(path)));
    if (::unlink(path.c_str()) != 0)
        return os_error(errno, fmt::format("failed to fs::remove_file {}", q(path)));
    return text;
}

// The ignore lines first, then the previous file's own lines.
Status rewrite_gitignore(const std::string& dir, const std::vector<std::string>& ignore_lines) {
    const std::string path = file_util::join_path(dir, ".gitignore");
    TW_ASSIGN_OR_RETURN(std::string previous, take_previous_gitignore(path));
    TW_LOG_INFO(kLog, "creating new .gitignore");
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (!fd.valid()) return os_error(errno, fmt::format("failed to File::create {}", q(path)));
    std::string content = fmt::format("{}\n{}", fmt::join(ignore_lines, "\n"), previous);
    Status written = write_all(fd.get(), content);
    if (written) written = fd.close();
    if (!written)
        return std::move(written).error().context(
            fmt::format("failed to gitignore_file.write_all {} {}", q(path), quoted_text(content)));
    return {};
}

// ---- staging and commit

// The work tree was copied afresh, so no file's inode or change time matches the index any
// more, and add_all would read every file once to find it unchanged and leave the stale stat
// data behind for the status list to read it all again. One read here settles it: an entry
// whose file still holds its content takes the file's new stat data. add_all then has only the
// files that changed, appeared or went away left to look at, and stages what it staged before.
// The entry with the file's new stat data when the file still holds the entry's content.
std::optional<git_index_entry> freshened(const git_index_entry& e, const std::string& dir) {
    UniqueFd fd{::open(file_util::join_path(dir, e.path).c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint32_t>(st.st_size) != e.file_size ||
        ((st.st_mode & S_IXUSR) ? 0100755u : 0100644u) != e.mode)
        return std::nullopt;
    auto content = read_fd_to_end(fd.get());
    git_oid id;
    if (!content || git_odb_hash(&id, content->data(), content->size(), GIT_OBJECT_BLOB) != 0 ||
        !git_oid_equal(&id, &e.id))
        return std::nullopt;
    git_index_entry entry = e;
    entry.ctime = {static_cast<int32_t>(st.st_ctim.tv_sec),
                   static_cast<uint32_t>(st.st_ctim.tv_nsec)};
    entry.mtime = {static_cast<int32_t>(st.st_mtim.tv_sec),
                   static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    entry.dev = static_cast<uint32_t>(st.st_dev);
    entry.ino = static_cast<uint32_t>(st.st_ino);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.flags_extended |= GIT_INDEX_ENTRY_UPTODATE;
    return entry;
}

Status refresh_unchanged_entries(git_index* index, const std::string& dir, const StopCheck& stop) {
    std::vector<const git_index_entry*> entries;
    const size_t count = git_index_entrycount(index);
    for (size_t i = 0; i < count; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (GIT_INDEX_ENTRY_STAGE(e) == 0 && S_ISREG(e->mode)) entries.push_back(e);
    }
    // Reading and hashing is most of the work and touches nothing shared: spread it over the
    // cores while the index is only read, then update the index on this thread.
    std::vector<std::optional<git_index_entry>> fresh(entries.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < entries.size();) {
            if (stop.stop_requested()) return;
            fresh[i] = freshened(*entries[i], dir);
        }
    };
    const size_t helpers =
        std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8) - 1;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers && entries.size() > 256; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers; this thread does the rest
        }
    }
    work();
    for (auto& t : threads) t.join();
    if (stop.stop_requested()) return file_util::copy_stopped();

    // Each add replaces an entry whose path the others' copies point into: copy them all first.
    std::deque<std::string> paths;
    for (auto& entry : fresh)
        if (entry) entry->path = paths.emplace_back(entry->path).c_str();
    for (const auto& entry : fresh)
        if (entry && git_index_add(index, &*entry) != 0) return Error(git_util::last_error());
    return {};
}

struct Staged {
    git_util::Repository repo;
    git_util::Commit head;
    git_util::Signature signature;
    git_oid tree_id;
};

// Asked by add_all before each file it stages: a negative answer ends add_all.
int stop_before_file(const char*, const char*, void* stop) {
    return static_cast<const StopCheck*>(stop)->stop_requested() ? -1 : 0;
}

Result<Staged> stage_all(const std::string& dir, const Clock& clock, const StopCheck& stop) {
    TW_LOG_INFO(kLog, "add all and write tree");
    const std::string qd = q(dir);
    Staged s;
    git_repository* repo = nullptr;
    if (git_repository_open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
        return git_error(fmt::format("failed to Repository::open {}", qd));
    s.repo.reset(repo);
    git_reference* head_ref = nullptr;
    if (git_repository_head(&head_ref, repo) != 0)
        return git_error(fmt::format("failed to repo.head {}", qd));
    git_util::Reference head(head_ref);
    git_object* head_commit = nullptr;
    if (git_reference_peel(&head_commit, head.get(), GIT_OBJECT_COMMIT) != 0)
        return git_error(fmt::format("failed to head.peel_to_commit {}", qd));
    s.head.reset(reinterpret_cast<git_commit*>(head_commit));
    TW_ASSIGN_OR_RETURN(s.signature,
                        git_util::get_git_signature(clock).context("failed to get_git_signature"));
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo) != 0)
        return git_error(fmt::format("failed to repo.index. path:{}", qd));
    git_util::Index index(raw_index);
    TW_TRY(refresh_unchanged_entries(index.get(), dir, stop)
               .context(fmt::format("failed to index.add_all. path:{}", qd)));
    TW_LOG_INFO(kLog, "index.add_all. {}", qd);
    git_strarray everything{nullptr, 0};
    if (git_index_add_all(index.get(), &everything, GIT_INDEX_ADD_DEFAULT, stop_before_file,
                          const_cast<StopCheck*>(&stop)) != 0) {
        if (stop.stop_requested())
            return file_util::copy_stopped().context(
                fmt::format("failed to index.add_all. path:{}", qd));
        return git_error(fmt::format("failed to index.add_all. path:{}", qd));
    }
    TW_LOG_INFO(kLog, "index.write. {}", qd);
    if (git_index_write(index.get()) != 0)
        return git_error(fmt::format("failed to index.write. path:{}", qd));
    if (git_index_write_tree(&s.tree_id, index.get()) != 0)
        return git_error(fmt::format("failed to index.write_tree. path:{}", qd));
    return s;
}

// Whether anything but ignored files differs between HEAD, the index and the work tree.
Result<bool> has_changes(git_repository* repo, const std::string& dir) {
    TW_LOG_INFO(kLog, "getting statuses");
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repo, &opts) != 0)
        return git_error(fmt::format("failed to repo.statuses. path:{}", q(dir)));
    git_util::StatusList statuses(raw);
    TW_LOG_INFO(kLog, "checking if diff exists");
    const size_t count = git_status_list_entrycount(statuses.get());
    for (size_t i = 0; i < count; ++i)
        if (!(git_status_byindex(statuses.get(), i)->status & GIT_STATUS_IGNORED)) return true;
    return false;
}

Status commit(const Staged& s, const std::string& dir) {
    TW_LOG_INFO(kLog, "find tree and commit");
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, s.repo.get(), &s.tree_id) != 0)
        return git_error(fmt::format("failed to repo.find_tree. path:{} tree_id:{}", q(dir),
                                     git_oid_tostr_s(&s.tree_id)));
    git_util::Tree tree(raw_tree);
    TW_LOG_INFO(kLog, "repo.commit. {}", q(dir));
    const git_commit* parents[] = {s.head.get()};
    git_oid id;
    if (git_commit_create(&id, s.repo.get(), "HEAD", s.signature.get(), s.signature.get(), nullptr,
                          kCommitMessage, tree.get(), 1, parents) != 0)
        return git_error(fmt::format("failed to repo.commit. path:{} tree:{}", q(dir),
                                     git_util::tree_debug_form(s.tree_id)));
    return {};
}

Status commit_if_changed(const std::string& dir, const Clock& clock, const StopCheck& stop) {
    TW_ASSIGN_OR_RETURN(Staged staged, stage_all(dir, clock, stop));
    if (stop.stop_requested()) return file_util::copy_stopped();  // before the status walk
    TW_ASSIGN_OR_RETURN(bool changed, has_changes(staged.repo.get(), dir));
    if (!changed) {
        TW_LOG_INFO(kLog, "diff not exist. quit.");
        return {};
    }
    return commit(staged, dir);
}

}  // namespace

Status git_init_if_needed(const entities::Project& project, const Clock& clock) {
    TW_TRY(snapshot_dir::check_snapshot_folder(project.directory_path,
                                               project.original_directory_path, !project.is_ssh));
    clear_stale_locks(project.directory_path);
    return git_util::git_init_if_needed(project.directory_path, clock);
}

Status git_add_commit(EventEmitter& app_handle, const db::DbPool& pool,
                      const entities::Project& project, const SnapshotRefreshOptions& options) {
    TW_TRY(disk::check_free_disk_space(options.list_disks(), project.original_directory_path,
                                       project.is_ssh));
    TW_TRY(snapshot_dir::check_snapshot_folder(project.directory_path,
                                               project.original_directory_path, !project.is_ssh));
    clear_stale_locks(project.directory_path);
    const StopCheck& stop = *options.stop;
    if (stop.stop_requested()) return file_util::copy_stopped();  // nothing emptied yet
    TW_TRY(empty_work_tree(project.directory_path));
    TW_ASSIGN_OR_RETURN(Selection selection, make_selection(pool, project));
    if (project.is_ssh) {
        TW_TRY(copy_remote(app_handle, project, selection, options.ssh_timeout, stop));
    } else {
        TW_TRY(copy_local(app_handle, project, selection, stop));
    }
    TW_TRY(rewrite_gitignore(project.directory_path, selection.ignore_lines));
    return commit_if_changed(project.directory_path, *options.clock, stop);
}

}  // namespace tw::project_analysis_handler
