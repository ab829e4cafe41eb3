// Facts about the user the program runs as: the home folder and the login name, from the
// environment or the password database.
#pragma once

#include <optional>
#include <string>

namespace tw::user_info {

// $HOME when set and not empty, else the password database's home folder of the real user.
std::optional<std::string> home_dir();

// The login name of the effective user from the password database; nothing when it has none.
std::optional<std::string> user_name();

}  // namespace tw::user_info
