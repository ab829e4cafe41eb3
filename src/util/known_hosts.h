// The user's OpenSSH known_hosts file: where it is, the name a host has in it, and the check of
// the host key a server presented. A recorded key that differs refuses the host, a revoked one
// too; a host not yet recorded is appended as one line and the user's lines are never rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

struct _LIBSSH2_SESSION;

namespace tw::ssh {

// $HOME/.ssh/known_hosts (the password database's home folder when HOME is unset).
Result<std::filesystem::path> known_hosts_path();

// The name under which OpenSSH records a host: "host" on port 22, "[host]:port" otherwise.
std::string known_hosts_name(const std::string& host, uint32_t port);

// Checks the host key the server of `session` presented (after the handshake) under `name`
// against known_hosts_path(), and records it there when the host is new.
Status check_known_host(_LIBSSH2_SESSION* session, const std::string& name);

}  // namespace tw::ssh
