// The remote target check of registration: log in over SSH and probe the folder.
#include <fmt/format.h>

#include "command/project/project.h"
#include "util/log.h"
#include "util/ssh_session.h"
#include "util/text_util.h"

namespace tw::command::project {
namespace {

constexpr const char* kLogTarget = "twinscope::command::project";
// The verdict rests on this text coming back, not on the command's exit status. The probe and the
// comparison of the reply must use the same word.
constexpr const char* kMarker = "TARGET_DIR_EXISTS";

// The path reaches the remote shell as one single-quoted word, so nothing in it is interpreted.
std::string probe_command(const std::string& remote_dir_path) {
    // The `&&` lets echo run only when the folder test succeeds. For /srv/app the command is: test
    // -d '/srv/app' && echo TARGET_DIR_EXISTS.
    return fmt::format("test -d {} && echo {}", ssh::quote_shell_word(remote_dir_path), kMarker);
}

// Every method other than PrivateKey takes the password branch, where the key path and passphrase
// are ignored.
Status login(ssh::Session& sess, const std::string& user, ProjectSshAuthMethodEnum method,
             const std::string& password, const std::string& key_path,
             const std::string& passphrase) {
    if (method == ProjectSshAuthMethodEnum::PrivateKey) {
        return sess.login_key_file(user, key_path, passphrase)
            .context("userauth_pubkey_file failed. check if username and private key is valid");
    }
    return sess.login_password(user, password)
        .context("userauth_password failed. check if username and password is valid");
}

}  // namespace

// Each step needs the one before it, and the first failure returns with a context naming the step.
// Success means that the login worked and the remote shell confirmed the folder.
Status check_remote_target_dir(const std::string& host, uint32_t port, const std::string& user,
                               ProjectSshAuthMethodEnum method, const std::string& password,
                               const std::string& private_key_path, const std::string& passphrase,
                               const std::string& remote_dir_path,
                               std::chrono::milliseconds timeout) {
    // The password, key path and passphrase are not part of this log line; keep them out when
    // adding fields.
    TW_LOG_INFO(kLogTarget,
                "ssh_host_address:{} ssh_port:{} ssh_username:{} ssh_auth_method:{} "
                "ssh_remote_dir_path:{}",
                host, port, user, entities::to_json_text(method), remote_dir_path);

    TW_ASSIGN_OR_RETURN(auto sess, ssh::Session::create(timeout).context("failed to Session::new"));
    TW_ASSIGN_OR_RETURN(
        auto socket, ssh::Socket::connect(host, port, timeout)
                         .context("failed to TcpStream::connect. check if ssh server available."));
    // The session takes the socket over here, so `socket` must not be used afterwards.
    TW_TRY(sess.handshake(std::move(socket))
               .context("failed to sess.handshake. check if ssh server available."));
    // The server's key is known only after the handshake, and it must be accepted before the
    // login, which would otherwise send the password to an unverified host.
    TW_TRY(sess.check_host_key(host, port));
    TW_TRY(login(sess, user, method, password, private_key_path, passphrase));

    TW_ASSIGN_OR_RETURN(auto channel,
                        sess.open_channel().context("failed to sess.channel_session"));
    const std::string command = probe_command(remote_dir_path);
    TW_LOG_INFO(kLogTarget, "channel.exec:{}", command);
    TW_TRY(channel.exec(command).context("failed to check remote dir exists"));
    // Reads up to the end of the output, so the comparison below sees the whole reply and not a
    // first fragment.
    TW_ASSIGN_OR_RETURN(std::string reply,
                        channel.read_stdout_to_end().context("failed to channel.read_to_string"));
    TW_LOG_INFO(kLogTarget, "res:[{}]", reply);
    (void)channel.close();

    // Trimming removes the newline that echo adds. The rest must equal the marker exactly, so a
    // missing folder (empty reply) fails, and so does extra text printed by a login script.
    if (trim(reply) != kMarker) {
        return Error(fmt::format("cannot access '{}': No such directory. response:[{}]",
                                 remote_dir_path, reply));
    }
    return {};
}

}  // namespace tw::command::project
