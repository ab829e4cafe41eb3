// Plain POSIX file access shared by the modules that read and write whole files: an owned file
// descriptor and the read/write loops that retry interrupted calls. Errors are the operating
// system's text ("No such file or directory (os error 2)").
#pragma once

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

// Reads from the descriptor's position to its end.
Result<std::string> read_fd_to_end(int fd);
// Writes every byte.
Status write_all(int fd, std::string_view bytes);

}  // namespace tw
