/*
 * Checks a path's length, then copies its bytes into a socket address.
 */
#include "shell/unix_address.h"

#include <sys/socket.h>

#include <cstring>

namespace tw::shell {

std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
    if (path.native().size() > kMaxUnixPathBytes) return std::nullopt;
    // Zeroed because the copy below brings no ending NUL.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return addr;
}

}  // namespace tw::shell
