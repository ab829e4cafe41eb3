// Plain POSIX file access shared by the modules that read and write whole files: an owned file
// descriptor, the one bounded whole-file reader and the read/write loops that retry interrupted
// calls. Errors are the operating system's text ("No such file or directory (os error 2)").
#pragma once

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

// Reads from the descriptor's position to its end; fails once more than `max_bytes` arrive.
Result<std::string> read_fd_to_end(int fd, size_t max_bytes = kMaxFileBytes);
// Writes every byte.
Status write_all(int fd, std::string_view bytes);

}  // namespace tw
