// The registration page's view of a remote machine: resolving and listing its folders over
// SFTP before the project exists, and the host blocks of the user's SSH client configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/json_util.h"
#include "util/result.h"
#include "util/ssh_config.h"
#include "util/ssh_session.h"

namespace tw::command::analysis {

// The connection arguments as the registration form sends them; nothing of them is stored.
struct SftpTarget {
    std::string host;
    uint32_t port = 22;
    std::string username;
    bool is_password = true;
    std::string password_or_private_key_path;
    std::string private_key_password;
    std::chrono::milliseconds timeout = ssh::kTimeout;  // connecting and every wait
};

Result<Json> wt_get_sftp_realpath(const SftpTarget& target, const std::string& path);
// The names of the sub-folders of `path`, in the server's order.
Result<Json> wt_get_sftp_readdir(const SftpTarget& target, const std::string& path);

// The user's ~/.ssh/config as a list of host records
// ({"pattern":[{"pattern","negated"}], "params":{"hostName","identityFile","port","user"}}).
Result<Json> wt_get_ssh_config_hosts();

Json to_json(const ssh_config::Host& host);

}  // namespace tw::command::analysis
