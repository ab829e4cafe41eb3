#include "util/posix_file.h"

#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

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

Result<std::string> read_fd_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(os_error_text(errno));
        if (n == 0) return out;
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
