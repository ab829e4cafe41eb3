#include "util/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "util/os_error.h"
#include "util/path_util.h"
#include "util/text_util.h"
#include "util/tree_removal.h"

namespace tw {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status UniqueFd::close() {
    if (fd_ < 0) return {};
    int rc = ::close(release());
    if (rc != 0) return Error(os_error_text(errno));
    return {};
}

namespace {

Result<UniqueFd> open_read_only(const std::filesystem::path& path, int extra_flags) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer that may never come.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
    if (!fd.valid()) return Error(os_error_text(errno));
    return fd;
}

Error too_large(size_t max_bytes) {
    return Error(fmt::format("the file is larger than {} bytes", max_bytes));
}

}  // namespace

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
    return open_read_only(path, 0);
}

Result<UniqueFd> open_for_reading_no_link(const std::filesystem::path& path) {
    return open_read_only(path, O_NOFOLLOW);
}

bool opened_within(int fd, const std::filesystem::path& folder) {
    std::error_code ec;
    auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    // Anything but a path ("pipe:[…]", "anon_inode:…") lies in no folder.
    if (ec || !opened.is_absolute()) return false;
    return opened != folder && is_within(opened, folder);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    TW_ASSIGN_OR_RETURN(UniqueFd fd, open_for_reading(path));
    return read_opened_file(fd.get(), max_bytes);
}

Result<std::string> read_opened_file(int fd, size_t max_bytes) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large(max_bytes);
    return read_fd_to_end(fd, max_bytes);
}

Result<UniqueFd> open_for_writing(const std::filesystem::path& path, mode_t mode) {
    // Decided before the open: opening a FIFO for writing waits for a reader, and opening a
    // device may act on it.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
        return Error("not a regular file");
    }
    // O_NONBLOCK and the check after it hold if the entry was swapped meanwhile; O_TRUNC waits
    // until the file is known to be a regular one.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid()) return Error(os_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    // A new file is empty already; truncating it anyway costs a metadata update per file.
    if (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return Error(os_error_text(errno));
    return fd;
}

Status write_regular_file(const std::filesystem::path& path, std::string_view bytes) {
    TW_ASSIGN_OR_RETURN(UniqueFd fd, open_for_writing(path));
    TW_TRY(write_all(fd.get(), bytes));
    return fd.close();
}

Status remove_entry(const std::filesystem::path& path, bool folders_only) {
    const std::string entry = lexical_path_form(path.native());
    const std::string_view last = std::string_view(entry).substr(entry.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..")
        return Error(quoted_path_text(path.native()) + " names no entry of its own");
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return Error(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) {
        if (folders_only && !S_ISLNK(st.st_mode)) return Error(os_error_text(ENOTDIR));
        if (::unlink(entry.c_str()) != 0) return Error(os_error_text(errno));
        return {};
    }
    return remove_folder_tree(entry);
}

namespace {

// The device and inode name a file while it exists; a file made after it was removed may get
// its inode number at once, but not its modification time, which a rename leaves as it is.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Moves `path` to a name nobody has in its folder, never replacing a file there; that name, or
// nothing when the path names nothing.
Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& path) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::random_device random;
    for (int tries = 0; tries < 8; ++tries) {
        const std::filesystem::path aside = folder / fmt::format(".tw{:08x}-gone", random());
        int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system that cannot rename without replacing: a name that is free now, and
            // drawn at random, is not one another program takes in between.
            struct stat st;
            if (::lstat(aside.c_str(), &st) == 0) continue;
            rc = ::rename(path.c_str(), aside.c_str());
        }
        if (rc == 0) return std::optional(aside);
        if (errno == ENOENT) return std::optional<std::filesystem::path>();
        if (errno != EEXIST) return Error(os_error_text(errno));
    }
    return Error(os_error_text(EEXIST));
}

}  // namespace

bool is_set_aside_name(std::string_view name) {
    constexpr std::string_view head = ".tw", tail = "-gone";
    if (name.size() != head.size() + 8 + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail))
        return false;
    return std::all_of(name.begin() + head.size(), name.end() - tail.size(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<SameFileRemoval> remove_if_same_file(const std::filesystem::path& path,
                                            const struct stat& expected) {
    // Looked at before anything moves: another program's file at the path is never touched,
    // so no ending (a kill among them) can leave it set aside.
    struct stat there;
    if (::lstat(path.c_str(), &there) != 0) {
        if (errno == ENOENT) return SameFileRemoval::Missing;
        return Error(os_error_text(errno));
    }
    if (!same_file(there, expected)) return SameFileRemoval::Other;
    TW_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> aside, move_aside(path));
    if (!aside) return SameFileRemoval::Missing;
    struct stat st;
    if (::lstat(aside->c_str(), &st) == 0 && same_file(st, expected)) {
        if (::unlink(aside->c_str()) != 0) return Error(os_error_text(errno));
        return SameFileRemoval::Removed;
    }
    // Someone else's: back to its path, unless a newer file has taken the path meanwhile.
    if (::renameat2(AT_FDCWD, aside->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 &&
        errno == EINVAL && ::link(aside->c_str(), path.c_str()) == 0)
        ::unlink(aside->c_str());
    return SameFileRemoval::Other;
}

std::filesystem::path link_destination(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int links = 0; links < 40; ++links) {
        std::error_code ec;
        std::filesystem::path target = std::filesystem::read_symlink(at, ec);
        if (ec) return at;
        // A relative target is read from the link's own folder, as the system reads it.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return at;
}

Result<std::string> read_fd_to_end(int fd, size_t max_bytes) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(os_error_text(errno));
        if (n == 0) return out;
        // A file that grows while it is read is held to the same bound.
        if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large(max_bytes);
        out.append(buf, static_cast<size_t>(n));
    }
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(os_error_text(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace tw
