#include "command/analysis/remote_browse.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/path_util.h"
#include "util/ssh_session.h"
#include "util/text_util.h"
#include "util/user_info.h"

namespace tw::command::analysis {
namespace {

constexpr const char* kTarget = "twinscope::command::analysis";

Error logged(std::string text) {
    TW_LOG_ERROR(kTarget, "{}", text);
    return Error(std::move(text));
}

// An authenticated session with its SFTP subsystem. The session is the checked one: its host
// key is compared with known_hosts and every wait is bounded, so a silent server cannot hold
// the event loop.
struct SftpConnection {
    ssh::Session session;
    ssh::Sftp sftp;
};

// The server and the key reader would take a path holding a NUL cut at it, or not answer it at
// all: such a path is refused before anything connects.
Status refuse_nul_paths(const SftpTarget& t, const std::string& path) {
    TW_TRY(refuse_nul(path));
    if (!t.is_password) TW_TRY(refuse_nul(t.password_or_private_key_path));
    return {};
}

Result<SftpConnection> connect(const SftpTarget& t, const std::string& path) {
    TW_TRY(refuse_nul_paths(t, path));
    auto sess =
        file_util::get_ssh_sess(t.host, t.port, t.username, t.is_password,
                                t.password_or_private_key_path, t.private_key_password, t.timeout);
    if (!sess) return std::move(sess).error().context("failed to get_ssh_sess");
    auto sftp = sess->open_sftp();
    if (!sftp) return std::move(sftp).error().context("failed to sess.sftp");
    return SftpConnection{std::move(*sess), std::move(*sftp)};
}

// The last component of a listed name; the server sends bare names, but nothing is assumed.
std::string last_component(const std::string& name) {
    size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

Result<Json> realpath(const SftpTarget& target, const std::string& path) {
    TW_ASSIGN_OR_RETURN(auto conn, connect(target, path));
    auto resolved = conn.sftp.realpath(path);
    if (!resolved) return std::move(resolved).error().context("failed to sftp.realpath " + path);
    return Json(utf8_lossy(*resolved));
}

Result<Json> readdir(const SftpTarget& target, const std::string& path) {
    TW_ASSIGN_OR_RETURN(auto conn, connect(target, path));
    auto entries = conn.sftp.read_dir(path);
    if (!entries) return std::move(entries).error().context("failed to sftp.readdir");
    Json names = Json::array();
    for (const auto& entry : *entries) {
        // Only real folders: links, even to folders, and entries without a type are left out.
        if (!entry.is_dir()) continue;
        std::string name = last_component(entry.name);
        if (name.empty()) continue;
        names.push_back(utf8_lossy(name));
    }
    return names;
}

Result<Json> config_hosts() {
    TW_ASSIGN_OR_RETURN(std::string path, ssh_config::user_config_path());
    TW_ASSIGN_OR_RETURN(auto hosts, ssh_config::read_file(path, user_info::home_dir()));
    Json list = Json::array();
    for (const auto& host : hosts) list.push_back(to_json(host));
    return list;
}

}  // namespace

Json to_json(const ssh_config::Host& host) {
    Json clauses = Json::array();
    for (const auto& c : host.pattern)
        clauses.push_back(Json{{"pattern", c.pattern}, {"negated", c.negated}});
    const auto& p = host.params;
    return Json{{"pattern", std::move(clauses)},
                {"params",
                 {{"hostName", optional_to_json(p.host_name)},
                  {"identityFile", optional_to_json(p.identity_file)},
                  {"port", optional_to_json(p.port)},
                  {"user", optional_to_json(p.user)}}}};
}

Result<Json> wt_get_sftp_realpath(const SftpTarget& target, const std::string& path) {
    auto r = realpath(target, path);
    if (!r) return logged("failed to get sftp realpath. error[" + r.error().long_form() + "]");
    return r;
}

Result<Json> wt_get_sftp_readdir(const SftpTarget& target, const std::string& path) {
    auto r = readdir(target, path);
    if (!r)
        return logged(fmt::format("failed to get sftp readdir. {} error[{}]", quoted_text(path),
                                  r.error().long_form()));
    return r;
}

Result<Json> wt_get_ssh_config_hosts() {
    auto r = config_hosts();
    if (!r) return logged("failed to get ssh config hosts. error[" + r.error().long_form() + "]");
    return r;
}

}  // namespace tw::command::analysis
