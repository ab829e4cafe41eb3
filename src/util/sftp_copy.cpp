#include "util/sftp_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "util/app_dirs.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/path_util.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw::file_util {
namespace {

constexpr const char* kLog = "twinscope::util::file_util";
// Large reads let libssh2 keep several requests in flight.
constexpr std::size_t kChunk = 256 * 1024;

// The failure of a request, named with its path. The request's own error is the cause: the
// library's last error may be that of a later cleanup (a listing's close after a failed read).
template <class T>
Error ssh_error(Result<T>&& failed, const char* what, const std::string& path) {
    return std::move(failed).error().context(fmt::format("{} {}", what, quoted_path_text(path)));
}

// The whole of a remote `.gitignore`, read no further than the copy's size limit.
Result<std::string> read_remote_text(ssh::SftpFile& file) {
    TW_ASSIGN_OR_RETURN(std::string text, file.read_to_end(kTotalFileSizeLimit));
    if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
    return text;
}

// The folder's own `.gitignore` matchers, which extend those received from above.
Result<std::vector<gitignore::Gitignore>> folder_matchers(
    ssh::Sftp& sftp, const std::string& src, const std::vector<ssh::SftpEntry>& entries) {
    std::vector<gitignore::Gitignore> matchers;
    for (const auto& e : entries) {
        if (e.name != ".gitignore" || !e.is_file()) continue;
        const std::string path = join_path(src, e.name);
        auto file = sftp.open_read(path);
        if (!file) return ssh_error(std::move(file), "failed to sftp.open", path);
        auto text = read_remote_text(*file);
        if (!text) {
            TW_LOG_ERROR(kLog, "failed to file.read_to_string {} {}", quoted_path_text(path),
                         text.error().message());
            continue;
        }
        matchers.push_back(gitignore::from_remote_file(src, *text));
    }
    return matchers;
}

// Streams one selected remote file into `dst`, charging its bytes against the limit as they
// arrive. When the limit would be passed, what was written of the file is removed again.
Result<std::uint64_t> copy_remote_file(ssh::Sftp& sftp, const std::string& src,
                                       const std::string& dst, std::string& buf,
                                       std::uint64_t total) {
    auto file = sftp.open_read(src);
    if (!file) return ssh_error(std::move(file), "failed to sftp.open", src);
    UniqueFd out;
    auto create = [&]() -> Status {
        out.reset(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out.valid())
            return Error(os_error_text(errno))
                .context(fmt::format("failed to fs::File::create {}", quoted_path_text(dst)));
        return {};
    };
    std::uint64_t bytes = 0;
    for (;;) {
        auto n = file->read(buf.data(), buf.size());
        if (!n)
            return std::move(n).error().context(
                fmt::format("failed to file_src.read_to_end {}", quoted_path_text(src)));
        if (*n == 0) break;
        if (auto limit = add_to_total(total, bytes + *n); !limit) {
            if (out.valid()) {
                out.reset();
                ::unlink(dst.c_str());
            }
            return std::move(limit).error();
        }
        if (!out.valid()) TW_TRY(create());
        bytes += *n;
        if (auto w = write_all(out.get(), std::string_view(buf.data(), *n)); !w)
            return std::move(w).error().context(fmt::format(
                "failed to file_dst.write_all {} {} bytes", quoted_path_text(dst), bytes));
    }
    if (!out.valid()) TW_TRY(create());
    if (auto c = out.close(); !c)
        return std::move(c).error().context(
            fmt::format("failed to file_dst.write_all {} {} bytes", quoted_path_text(dst), bytes));
    return total + bytes;
}

// Whether a selected entry that is no folder is opened and copied: a regular file, a link, and
// an entry whose type the server does not tell are; a FIFO, a socket or a device (by the
// listing, or behind a link) is never opened, since the server's open of a FIFO would hold the
// copy. A link whose target cannot be examined is opened, so that the open says why.
bool copied_as_file(ssh::Sftp& sftp, const ssh::SftpEntry& e, const std::string& path) {
    if (!e.permissions || e.is_file()) return true;
    if ((*e.permissions & 0170000) != 0120000) return false;  // not a link
    auto target = sftp.stat(path);
    if (!target || !*target) return true;
    const ssh::SftpEntry behind{"", *target};
    return behind.is_file() || behind.is_dir();
}

struct Walk {
    EventEmitter& emitter;
    ssh::Sftp& sftp;
    const TargetPatterns* targets;
    const NamePattern* exclude;
    const StopCheck& stop;
    std::string buf = std::string(kChunk, '\0');  // one chunk buffer for every file of the walk
};

// `matchers` point at the caller's rules and at each ancestor folder's own, which live in the
// frames above.
Result<std::uint64_t> copy_folder(Walk& w, const std::string& src, const std::string& dst,
                                  std::vector<const gitignore::Gitignore*> matchers,
                                  std::uint64_t total) {
    announce_folder(w.emitter, total, src);
    auto permissions = w.sftp.stat(src);
    if (!permissions) return ssh_error(std::move(permissions), "failed to sftp.stat", src);
    if (!ssh::SftpEntry{"", *permissions}.is_dir())
        return Error(fmt::format("Expected a directory. {}", quoted_path_text(src)));
    // A snapshot copy is the program's own, whatever the umask.
    if (int err = make_store_folder(dst)) return Error(os_error_text(err));
    auto entries = w.sftp.read_dir(src);
    if (!entries) return ssh_error(std::move(entries), "failed to sftp.readdir", src);
    TW_ASSIGN_OR_RETURN(auto own, folder_matchers(w.sftp, src, *entries));
    for (const auto& m : own) matchers.push_back(&m);

    for (const auto& e : *entries) {
        if (w.stop.stop_requested()) return copy_stopped();
        const std::string path = join_path(src, e.name);
        // A server could name an entry "../x": it must never lead outside `dst`.
        if (!is_plain_remote_name(e.name))
            return Error(fmt::format("failed to path_buf.file_name {}", quoted_path_text(path)));
        const std::string dst_path = join_path(dst, e.name);
        const bool dir = e.is_dir();
        if (gitignore::is_ignored(matchers, path, dir)) continue;
        const std::string name = utf8_lossy(e.name);
        if (w.exclude && w.exclude->matches(name)) continue;
        if (dir) {
            TW_ASSIGN_OR_RETURN(total, copy_folder(w, path, dst_path, matchers, total));
        } else if (!w.targets || is_target_file(*w.targets, name)) {
            if (!copied_as_file(w.sftp, e, path)) {
                warn_left_out(path);
                continue;
            }
            TW_ASSIGN_OR_RETURN(total, copy_remote_file(w.sftp, path, dst_path, w.buf, total));
        }
    }
    return total;
}

}  // namespace

Result<std::uint64_t> ssh_copy_dir_to_dir_using_ignore(
    EventEmitter& emitter, ssh::Sftp& sftp, const std::string& src,
    const std::filesystem::path& dst, const TargetPatterns* targets, const NamePattern* exclude,
    const std::vector<gitignore::Gitignore>& matchers, std::uint64_t total, const StopCheck& stop) {
    Walk w{emitter, sftp, targets, exclude, stop};
    std::vector<const gitignore::Gitignore*> list;
    for (const auto& m : matchers) list.push_back(&m);
    return copy_folder(w, src, dst.string(), std::move(list), total);
}

}  // namespace tw::file_util
