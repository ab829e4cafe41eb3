/*
 * Finds the user's home folder and login name as text, or nothing when the source has no entry or
 * an empty field. Both lookups in the password database go through one helper that owns the
 * buffer, and the lambdas given to it decide which field counts.
 */
#include "util/user_info.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "util/env.h"

namespace tw::user_info {
namespace {

// The password database's entry of `uid`, handed to `take` while its buffer is alive.
template <class F>
std::optional<std::string> with_passwd(uid_t uid, F take) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r reports a missing entry as 0 with a null result, so success needs both tests.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    // The entry's strings lie in buf, so take must return copies.
    return take(*found);
}

}  // namespace

std::optional<std::string> home_dir() {
    std::optional<std::string> home = env::get("HOME");
    if (home && !home->empty()) return home;
    home = with_passwd(getuid(), [](const passwd& pw) -> std::optional<std::string> {
        if (!pw.pw_dir || !*pw.pw_dir) return std::nullopt;
        return std::string(pw.pw_dir);
    });
    return home;
}

std::optional<std::string> user_name() {
    return with_passwd(geteuid(), [](const passwd& pw) -> std::optional<std::string> {
        if (!pw.pw_name || !*pw.pw_name) return std::nullopt;
        return std::string(pw.pw_name);
    });
}

}  // namespace tw::user_info
