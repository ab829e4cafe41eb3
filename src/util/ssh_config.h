// The host blocks of an OpenSSH client configuration (~/.ssh/config): each Host line's patterns
// with the HostName, IdentityFile list, Port and User of its block. Other keywords are read and
// skipped; Match blocks belong to no host block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tw::ssh_config {

struct HostClause {
    std::string pattern;  // without its "!"
    bool negated = false;
    bool operator==(const HostClause&) const = default;
};

struct HostParams {
    std::optional<std::string> host_name;
    std::optional<std::vector<std::string>> identity_file;  // every IdentityFile, in order
    std::optional<uint16_t> port;
    std::optional<std::string> user;
    bool operator==(const HostParams&) const = default;
};

struct Host {
    std::vector<HostClause> pattern;
    HostParams params;
    bool operator==(const Host&) const = default;
};

// Parses a configuration's text. Keywords are matched in any case, "Key value" and "Key=value"
// both work, double quotes group a value holding blanks, a word that begins with "#" ends the
// line (a whole-line comment too), and a byte-order mark at the start is skipped. The
// first HostName, Port and User of a block win, as in ssh. A leading "~/" of an IdentityFile is
// replaced by `home` when given. A Port outside 1-65535, a known keyword without its value or an
// unterminated quote fails with the line's number.
Result<std::vector<Host>> parse(std::string_view text, const std::optional<std::string>& home);

// The current user's configuration file: the home folder joined with ".ssh/config".
Result<std::string> user_config_path();

// Reads and parses `path`, a regular file of a bounded size (a FIFO or a device is refused
// instead of being waited on).
Result<std::vector<Host>> read_file(const std::string& path,
                                    const std::optional<std::string>& home);

}  // namespace tw::ssh_config
