// The address of a Unix stream socket at a path, for the shell's two sockets (the page bridge
// and the single-instance socket). Internal to src/shell.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace tw::shell {

// sun_path holds the path's bytes and a terminating NUL.
inline constexpr std::size_t kMaxUnixPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// The address of `path`; none when the path is longer than kMaxUnixPathBytes.
std::optional<sockaddr_un> unix_address(const std::filesystem::path& path);

}  // namespace tw::shell
