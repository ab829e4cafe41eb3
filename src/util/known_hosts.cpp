/*
 * Accepts or refuses the host key a server presented on an SSH session, and records the key of a
 * host met for the first time. check_known_host takes the key from the session, loads the user's
 * known_hosts into a valid and a revoked list, and asks the revoked one first. A key that matches
 * a recorded one passes, a differing one is refused, and an unknown host gets one line appended to
 * the file. The session must have finished its handshake, and the name passed in must have the
 * form known_hosts_name gives.
 */
#include "util/known_hosts.h"

#include <fcntl.h>
#include <libssh2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/log.h"
#include "util/os_error.h"
#include "util/posix_file.h"
#include "util/ssh_session.h"
#include "util/user_info.h"

namespace tw::ssh {
namespace {

constexpr const char* kLogTarget = "twinscope::util::file_util";

struct KnownHostsFree {
    void operator()(LIBSSH2_KNOWNHOSTS* h) const { libssh2_knownhost_free(h); }
};
using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

int known_host_key_type(int hostkey_type) {
    switch (hostkey_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA:
            return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS:
            return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519:
            return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default:
            return 0;
    }
}

// The recorded keys: valid lines go to `known`, "@revoked" lines to `revoked`. Lines libssh2
// cannot read (other markers, unknown key types) are passed over, as OpenSSH does, instead of
// ending the reading there.
Status read_known_hosts(const std::filesystem::path& path, LIBSSH2_KNOWNHOSTS* known,
                        LIBSSH2_KNOWNHOSTS* revoked) {
    std::error_code ec;
    // No file is no error: both lists stay empty, so the host counts as new.
    if (!std::filesystem::exists(path, ec)) return {};
    // A small regular file: a FIFO or an endless device there must not hold or exhaust us.
    auto text = read_regular_file(path, kMaxSmallFileBytes);
    if (!text)
        return std::move(text).error().context(fmt::format("failed to read {}", path.string()));
    for (std::string_view remaining = *text; !remaining.empty();) {
        // Without a final newline find gives npos, so both steps are clamped: for a last line of 5
        // characters cut is 5, and 5 characters, not 6, are removed.
        size_t cut = std::min(remaining.find('\n'), remaining.size());
        std::string_view line = remaining.substr(0, cut);
        remaining.remove_prefix(std::min(cut + 1, remaining.size()));
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        // Files written on Windows end their lines with CR.
        size_t end = line.find_last_not_of(" \t\r") + 1;
        std::string_view rest = line.substr(start, end - start);
        LIBSSH2_KNOWNHOSTS* into = known;
        if (rest.starts_with("@revoked")) {
            into = revoked;
            rest.remove_prefix(8);
        } else if (rest.starts_with('@')) {
            // Such a line may hold the key of a certificate authority; read as a plain entry it
            // could turn the host's own key into a mismatch.
            continue;
        }
        // libssh2 looks past the given length for the end of the line: hand it a NUL-ended copy.
        const std::string entry(rest);
        libssh2_knownhost_readline(into, entry.c_str(), entry.size(),
                                   LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
    return {};
}

// Any recorded key for the name, of any type, counts: a server that presents a key of another
// type than the recorded one is refused rather than trusted anew.
int check_key(LIBSSH2_KNOWNHOSTS* hosts, const std::string& name, const char* key, size_t len) {
    // Port -1 makes libssh2 compare the name as given, so a port other than 22 must already be
    // part of it.
    return libssh2_knownhost_checkp(hosts, name.c_str(), -1, key, len,
                                    LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW,
                                    nullptr);
}

Result<std::string> known_hosts_line(LIBSSH2_SESSION* session, const std::string& name,
                                     const char* key, size_t len, int key_type) {
    // A list of its own for one entry lets libssh2 do the formatting. The entry belongs to the
    // list and is not freed apart; the text is copied out before the list goes.
    KnownHosts hosts(libssh2_knownhost_init(session));
    if (!hosts) return Error("failed to init known hosts");
    libssh2_knownhost* entry = nullptr;
    int type = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_type;
    if (libssh2_knownhost_addc(hosts.get(), name.c_str(), nullptr, key, len, nullptr, 0, type,
                               &entry) != 0) {
        return Error("failed to add the host key");
    }
    std::vector<char> buf(16384);
    size_t out_len = 0;
    if (libssh2_knownhost_writeline(hosts.get(), entry, buf.data(), buf.size(), &out_len,
                                    LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
        return Error("failed to format the known_hosts line");
    }
    return std::string(buf.data(), out_len);
}

// Appends one line; the user's existing lines are never rewritten.
Status append_known_host(const std::filesystem::path& path, const std::string& line) {
    std::error_code ec;
    auto dir = path.parent_path();
    if (!std::filesystem::exists(dir, ec)) {
        if (!std::filesystem::create_directories(dir, ec) && ec) return Error(os_error_text(ec));
        chmod(dir.c_str(), 0700);
    }
    // Reading is needed for the last byte below; O_APPEND puts the line at the current end even
    // when another process has written since.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return Error(os_error_text(errno));
    bool needs_break = false;
    struct stat st {};
    // If the file ends in "...AAAA" without a newline, the new entry would be glued to that line
    // and spoil both, so the text then starts with a newline.
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        char last = '\n';
        needs_break = pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
    }
    std::string text = needs_break ? "\n" : "";
    text += line;
    if (!text.ends_with('\n')) text += '\n';
    TW_TRY(write_all(fd.get(), text));
    return fd.close();
}

}  // namespace

Status check_known_host(LIBSSH2_SESSION* session, const std::string& name) {
    size_t len = 0;
    int type = 0;
    // The key points into the session's memory: it is not freed here and must not be used after
    // the session is gone.
    const char* key = libssh2_session_hostkey(session, &len, &type);
    if (!key) return Error("the server presented no host key");
    TW_ASSIGN_OR_RETURN(auto path, known_hosts_path());

    KnownHosts known(libssh2_knownhost_init(session));
    KnownHosts revoked(libssh2_knownhost_init(session));
    if (!known || !revoked) return Error("failed to init known hosts");
    // A file that exists but cannot be read fails the check, since a revoked or changed key would
    // otherwise go unnoticed.
    TW_TRY(read_known_hosts(path, known.get(), revoked.get()));

    // Asked before the known list, because a key may stand in both. A mismatch here just says that
    // another key of the host is revoked, so the check goes on.
    if (check_key(revoked.get(), name, key, len) == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
        return Error(
            fmt::format("the host key of {} is marked as revoked in {}", name, path.string()));
    }
    switch (check_key(known.get(), name, key, len)) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH:
            return {};
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
            return Error(fmt::format(
                "the host key of {} does not match the key recorded for it in {}; the server may "
                "be impersonated, so nothing was sent to it (if its key was changed on purpose, "
                "remove the old line, for example with ssh-keygen -R)",
                name, path.string()));
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
            break;
        // libssh2 could not compare, which is not the same as an unknown host, so nothing is
        // recorded.
        default:
            return Error(Session::error_of(session))
                .context(fmt::format("failed to check the host key of {}", name));
    }

    // Tested before the line is built, so a type without a known_hosts form ends the check with an
    // error and an untouched file.
    int key_type = known_host_key_type(type);
    if (key_type == 0) return Error(fmt::format("the host key type of {} is not supported", name));
    TW_ASSIGN_OR_RETURN(auto line, known_hosts_line(session, name, key, len, key_type));
    if (auto st = append_known_host(path, line); !st.ok()) {
        // The key was accepted for this connection; only its recording failed.
        TW_LOG_WARN(kLogTarget, "failed to record the host key of {} in {}: {}", name,
                    path.string(), st.error().message());
    } else {
        TW_LOG_INFO(kLogTarget, "recorded the new host key of {} in {}", name, path.string());
    }
    return {};
}

Result<std::filesystem::path> known_hosts_path() {
    auto home = user_info::home_dir();
    if (!home) return Error("cannot find the home folder for known_hosts");
    return std::filesystem::path(*home) / ".ssh" / "known_hosts";
}

// Host "box" stays "box" on port 22 and becomes "[box]:2222" on port 2222, so servers on different
// ports of one host have separate entries.
std::string known_hosts_name(const std::string& host, uint32_t port) {
    if (port == 22) return host;
    return fmt::format("[{}]:{}", host, port);
}

}  // namespace tw::ssh
