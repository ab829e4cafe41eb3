// Plain POSIX file access shared by the modules that read, write and remove files named from
// outside: an owned file descriptor, the one bounded whole-file reader, the one writer of regular
// files, the one removal that never follows a link, the removal of a file only while it is the
// one looked at, and the read/write loops that retry
// interrupted calls. Errors are the operating system's text ("No such file or directory (os
// error 2)").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tw {

// Owns a file descriptor and closes it at the end of its scope.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;
    // Closes now and reports a failed close, which can be the first sign of a lost write.
    Status close();

  private:
    int fd_;
};

// Whole-file reads stop past these sizes: generous for source and result files, small for the
// files read at start-up or beside a project (.env, SSH configuration, ignore files).
inline constexpr size_t kMaxFileBytes = size_t{256} << 20;
inline constexpr size_t kMaxSmallFileBytes = size_t{1} << 20;

// The whole content of a regular file (links followed); anything else (a FIFO, a device, a
// folder) is refused without blocking on it, and a file past `max_bytes` is refused unread.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      size_t max_bytes = kMaxFileBytes);
// The two steps of read_regular_file, for callers that report a failed open apart: the open,
// which never waits for a FIFO's writer, and the read, which refuses what is not a regular file.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);
Result<std::string> read_opened_file(int fd, size_t max_bytes = kMaxFileBytes);

// For a file that must lie in a given folder: open_for_reading without following a link in the
// last component (the system's "Too many levels of symbolic links" then), and the check of what
// was opened. opened_within judges the descriptor by the path the system gives for it, never by
// a name, so an entry swapped for a link after a check of its name cannot pass. `folder` is
// taken with its links resolved; the folder itself is not within.
Result<UniqueFd> open_for_reading_no_link(const std::filesystem::path& path);
bool opened_within(int fd, const std::filesystem::path& folder);

// Opens the regular file at `path` (links followed) for writing, emptied, or creates it with
// `mode` (less the umask). Anything else is refused without waiting on it: a FIFO or a device
// with "not a regular file", a folder with the system's text.
Result<UniqueFd> open_for_writing(const std::filesystem::path& path, mode_t mode = 0666);
// Makes `bytes` the whole content of the regular file at `path` (see open_for_writing).
Status write_regular_file(const std::filesystem::path& path, std::string_view bytes);

// Removes what `path` names, deciding by the entry itself (lstat) and never following a link:
// a folder goes with everything beneath it on its own file system (util/tree_removal.h: a mount
// point below it stays whole and fails the removal), anything else (a link among them) as itself.
// The path is taken in its lexical form (util/path_util.h), so "link/", "link/." and "link//" name
// the link, not the folder it points at. A path ending in ".." (or "/", or ".") names no entry
// of its own and is refused; a missing entry is an error. With `folders_only`, an entry that is
// neither a folder nor a link is refused with the system's "Not a directory".
Status remove_entry(const std::filesystem::path& path, bool folders_only = false);

// What remove_if_same_file found at the path.
enum class SameFileRemoval { Removed, Missing, Other };

// Removes the entry at `path` only while it is the file `expected` describes (its device, inode
// and modification time: a newer file can have the inode number of one removed), never a newer one
// that took the path after `expected` was looked at. Another file at the path is left untouched
// (Other). The expected file is renamed aside to a name of its own in the same folder,
// `.tw<8 hexadecimal digits>-gone`, and removed under that name once it shows to be that file
// still; a file that took the path between the look and the rename goes back (Other), and should
// a newer one have taken the path in that moment, the newer one keeps it and the other stays
// under the name it was moved to. Missing when nothing is at the path.
Result<SameFileRemoval> remove_if_same_file(const std::filesystem::path& path,
                                            const struct stat& expected);

// Whether `name` is one remove_if_same_file gives a file it sets aside.
bool is_set_aside_name(std::string_view name);

// Where `path` leads once the links that its last component names are followed, also when the
// chain ends at nothing (a dangling link): the entry that creating a file through `path` makes.
// `path` itself when it is not a link; a chain of more than 40 links is given up on.
std::filesystem::path link_destination(const std::filesystem::path& path);

// Reads from the descriptor's position to its end; fails once more than `max_bytes` arrive.
Result<std::string> read_fd_to_end(int fd, size_t max_bytes = kMaxFileBytes);
// Writes every byte.
Status write_all(int fd, std::string_view bytes);

}  // namespace tw
