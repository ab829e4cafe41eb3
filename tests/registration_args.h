// The arguments of register_project for a folder on this machine, as the registration page
// sends them; tests change what they need.
#pragma once

#include <string>

#include "util/json_util.h"

namespace tw::test {

inline Json local_registration(const std::string& folder, const std::string& target_type,
                               Json ignore_rules = Json::array(),
                               const std::string& languages = "cpp") {
    return {{"name", "demo"},
            {"targetType", target_type},
            {"sshHostAddress", ""},
            {"sshPort", 22},
            {"sshUsername", ""},
            {"sshAuthMethod", "Password"},
            {"sshPassword", ""},
            {"sshPrivateKey", ""},
            {"sshPrivateKeyPassword", ""},
            {"sshRemoteDirPath", ""},
            {"originalDirectoryPath", folder},
            {"encoding", "Utf8"},
            {"ignoreRules", std::move(ignore_rules)},
            {"languages", languages}};
}

}  // namespace tw::test
