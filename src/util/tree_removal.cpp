#include "util/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/os_error.h"
#include "util/path_util.h"
#include "util/posix_file.h"

namespace tw {
namespace {

// Folder streams held open from the top down; a deeper folder is left closed while the walk is
// below it and reached again through "..", so nesting costs no more descriptors than this.
constexpr size_t kOpenLevels = 32;

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Stream = std::unique_ptr<DIR, CloseDir>;

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool mount_root = false;
};

// One folder on the way down: its stream (null while closed), who it is, its name in its parent.
struct Level {
    Stream stream;
    Identity id;
    std::string name;
};

Error system_error(int err) {
    return Error(os_error_text(err));
}

// What the opened folder is. A bind mount of a folder of the same file system keeps its device
// number, so the mount is known by the system's own mark on a mount's root.
Result<Identity> identity_of(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) != 0)
        return system_error(errno);
    Identity id;
    id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    id.ino = stx.stx_ino;
    id.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                    (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return id;
}

Result<Stream> stream_of(UniqueFd fd) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) return system_error(errno);
    fd.release();
    return Stream(d);
}

Result<UniqueFd> open_folder_at(int at, const char* name) {
    UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return system_error(errno);
    return fd;
}

// Back from the innermost folder, now empty, to its parent, and removes it there.
Status leave(std::vector<Level>& levels) {
    Level child = std::move(levels.back());
    levels.pop_back();
    Level& parent = levels.back();
    if (!parent.stream) {
        TW_ASSIGN_OR_RETURN(UniqueFd up, open_folder_at(::dirfd(child.stream.get()), ".."));
        TW_ASSIGN_OR_RETURN(Identity id, identity_of(up.get()));
        if (id.dev != parent.id.dev || id.ino != parent.id.ino)
            return Error("a folder was moved while it was being removed");
        TW_ASSIGN_OR_RETURN(parent.stream, stream_of(std::move(up)));
    }
    child.stream.reset();
    if (::unlinkat(::dirfd(parent.stream.get()), child.name.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT)
        return system_error(errno);
    return {};
}

// Removes one entry of the innermost folder: anything but a folder at once; a folder on this file
// system is entered (answered, for the walk to go down), a mount point is removed as itself,
// which the system refuses while it is mounted. An entry gone meanwhile is done.
Result<std::optional<Level>> remove_or_enter(int at, const std::string& name, const Identity& top) {
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<Level>();
        return system_error(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return system_error(errno);
        return std::optional<Level>();
    }
    UniqueFd child(
        ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!child.valid()) {
        if (errno == ENOENT) return std::optional<Level>();
        return system_error(errno);
    }
    TW_ASSIGN_OR_RETURN(Identity id, identity_of(child.get()));
    if (!id.mount_root && id.dev == top.dev) {
        TW_ASSIGN_OR_RETURN(Stream stream, stream_of(std::move(child)));
        return std::optional<Level>(Level{std::move(stream), id, name});
    }
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) return system_error(errno);
    return std::optional<Level>();
}

Status empty_opened(UniqueFd top, const Identity& top_id, const KeptName& keep) {
    std::vector<Level> levels;
    TW_ASSIGN_OR_RETURN(Stream top_stream, stream_of(std::move(top)));
    levels.push_back(Level{std::move(top_stream), top_id, ""});
    for (;;) {
        DIR* dir = levels.back().stream.get();
        errno = 0;
        const struct dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) return system_error(errno);
            if (levels.size() == 1) return {};
            TW_TRY(leave(levels));
            continue;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (levels.size() == 1 && keep && keep(name)) continue;
        TW_ASSIGN_OR_RETURN(std::optional<Level> below,
                            remove_or_enter(::dirfd(dir), name, top_id));
        if (!below) continue;
        // The folder left is read again from its start when the walk comes back to it.
        if (levels.size() >= kOpenLevels) levels.back().stream.reset();
        levels.push_back(std::move(*below));
    }
}

Result<UniqueFd> open_top(const std::filesystem::path& dir) {
    return open_folder_at(AT_FDCWD, lexical_path_form(dir.native()).c_str());
}

}  // namespace

Status empty_folder(const std::filesystem::path& dir, const KeptName& keep) {
    TW_ASSIGN_OR_RETURN(UniqueFd top, open_top(dir));
    TW_ASSIGN_OR_RETURN(Identity id, identity_of(top.get()));
    return empty_opened(std::move(top), id, keep);
}

Status remove_folder_tree(const std::filesystem::path& dir) {
    TW_ASSIGN_OR_RETURN(UniqueFd top, open_top(dir));
    TW_ASSIGN_OR_RETURN(Identity id, identity_of(top.get()));
    if (id.mount_root) return system_error(EBUSY);
    TW_TRY(empty_opened(std::move(top), id, {}));
    if (::rmdir(lexical_path_form(dir.native()).c_str()) != 0) return system_error(errno);
    return {};
}

}  // namespace tw
