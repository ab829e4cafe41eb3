/*
 * Opens a TCP connection, runs an SSH session over it through libssh2 and offers commands and SFTP
 * reads on that session. Control runs in a fixed order: connect a socket, create the session,
 * shake hands, check the host key, log in, then open channels or SFTP. The session owns the
 * socket; the objects opened from it hold raw library pointers, so they must be dropped first.
 * What they share is a small link record reached through the library's abstract pointer, which
 * lets a time-out seen by one of them shut the socket down for the others. Failed library calls
 * become error texts here.
 */
#include "util/ssh_session.h"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "util/os_error.h"
#include "util/text_util.h"

namespace tw::ssh {

// What a session shares with its channels, SFTP subsystem and files, which hold only the
// library's session: the socket, so that any of them can give the session up.
struct SessionLink {
    // Borrowed from the session's socket, which stays the one to close it. It is -1 until the
    // handshake takes a socket, and shutting down is skipped while it is.
    int fd = -1;
};

namespace {

// Host-key algorithms in the order OpenSSH's client prefers them, so that the key libssh2
// negotiates is the one an OpenSSH client would have recorded.
constexpr const char* kHostKeyPreference[] = {"ssh-ed25519",
                                              "ecdsa-sha2-nistp256",
                                              "ecdsa-sha2-nistp384",
                                              "ecdsa-sha2-nistp521",
                                              "rsa-sha2-512",
                                              "rsa-sha2-256",
                                              "ssh-rsa",
                                              "ssh-dss"};

// The preference list limited to what this libssh2 supports: it must strip nothing itself,
// since its stripping copies overlapping memory.
void prefer_openssh_host_key_order(LIBSSH2_SESSION* session) {
    // Has to run before the handshake, where the algorithms are negotiated. If libssh2 supports
    // just ssh-rsa and ssh-ed25519, the preference becomes "ssh-ed25519,ssh-rsa", whatever order
    // the library lists them in.
    const char** algs = nullptr;
    int n = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &algs);
    // Without a list the library keeps its own default order, and there is nothing to free.
    if (n <= 0) return;
    std::string pref;
    for (const char* name : kHostKeyPreference) {
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(algs[i], name) != 0) continue;
            if (!pref.empty()) pref += ',';
            pref += name;
        }
    }
    // Frees the array alone; the names in it belong to the library. The preference string holds
    // copies, so it can still be used afterwards.
    libssh2_free(session, algs);
    if (!pref.empty()) libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, pref.c_str());
}

// libssh2_init is not thread-safe, so two threads that create their first sessions together must
// not both run it.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

// Waits for a non-blocking connect; returns 0 or the connection's errno.
int finish_connect(int fd, std::chrono::milliseconds timeout) {
    // A socket becomes writable when its connect ends, whether it succeeded or failed, so being
    // writable proves nothing by itself; SO_ERROR below tells the two apart.
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&p, 1, int(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    // poll sets no errno when the time runs out, so one is supplied and the caller can word it
    // like other connect errors.
    if (rc == 0) return ETIMEDOUT;
    if (rc < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// Connects to one resolved address and returns a descriptor that the caller must close. The socket
// starts non-blocking because a blocking connect would wait for the system's own limit instead of
// `timeout`.
Result<int> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
    int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return Error(os_error_text(errno));
    // Closes the descriptor on the error return below; release() hands it over on success.
    Socket guard(fd);
    int err = 0;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        // EINPROGRESS means the connect is still under way. Any other errno is final, and a
        // connect that succeeds at once leaves `err` at 0.
        err = errno == EINPROGRESS ? finish_connect(fd, timeout) : errno;
    }
    if (err != 0) return Error(os_error_text(err));
    // Non-blocking mode was needed for the timed connect alone; the other flags are kept.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return guard.release();
}

// The array index is the SFTP status code, so the order of the names must not change. Code 2 gives
// "no such file (sftp status 2)"; code 22, one past the last name, gives "unknown status (sftp
// status 22)".
std::string sftp_status_text(unsigned long code) {
    static const char* const kNames[] = {"ok",
                                         "end of file",
                                         "no such file",
                                         "permission denied",
                                         "failure",
                                         "bad message",
                                         "no connection",
                                         "connection lost",
                                         "op unsupported",
                                         "invalid handle",
                                         "no such path",
                                         "file already exists",
                                         "write protect",
                                         "no media",
                                         "no space on filesystem",
                                         "quota exceeded",
                                         "unknown principal",
                                         "lock conflict",
                                         "directory not empty",
                                         "not a directory",
                                         "invalid filename",
                                         "link loop"};
    const char* name = code < std::size(kNames) ? kNames[code] : "unknown status";
    return fmt::format("{} (sftp status {})", name, code);
}

// A wait that timed out means that the server has fallen silent, and every later exchange on the
// session would wait as long again (a file's close, the SFTP shutdown, the disconnect). Its socket
// is shut down instead, so that each of them fails at once and only frees what it holds.
void give_up_after_time_out(LIBSSH2_SESSION* session) {
    // Reads the error of the latest library call, so it must run before another call on the
    // session can replace it.
    if (libssh2_session_last_errno(session) != LIBSSH2_ERROR_TIMEOUT) return;
    const auto* link = static_cast<const SessionLink*>(*libssh2_session_abstract(session));
    // Shut down, not closed: the number stays reserved until the owning Socket closes it, so it
    // cannot meanwhile come to mean another open file.
    if (link && link->fd >= 0) ::shutdown(link->fd, SHUT_RDWR);
}

// For the closes and frees whose failure nobody reads (a file's or a listing's close, the SFTP
// shutdown, a channel's EOF or free): a time-out there must still give the session up, or the next
// request would wait as long again.
void after_cleanup(LIBSSH2_SESSION* session, int rc) {
    // The last error describes this call only if the call failed; after a success it could be left
    // from an earlier one.
    if (rc != 0) give_up_after_time_out(session);
}

// Closes a file or listing handle. A close that timed out leaves the handle with the library,
// still sending its request or waiting for the reply; once the session is given up (its socket
// shut down) a second call fails at once in either state and frees it.
void close_handle(LIBSSH2_SESSION* session, LIBSSH2_SFTP_HANDLE* handle) {
    if (libssh2_sftp_close_handle(handle) == 0) return;
    // Only a time-out calls for the second attempt; after any other failure the handle is not
    // touched again.
    if (libssh2_session_last_errno(session) != LIBSSH2_ERROR_TIMEOUT) return;
    give_up_after_time_out(session);
    (void)libssh2_sftp_close_handle(handle);
}

// The error of a failed library call on `session`.
Error failure(LIBSSH2_SESSION* session) {
    // Giving up touches the socket and not the library's error, so the text built next still
    // describes the original failure.
    give_up_after_time_out(session);
    return Error(Session::error_of(session));
}

// Like failure(), but for calls on the SFTP subsystem, where the server's own status code may say
// more than the session's error.
Error sftp_failure(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    give_up_after_time_out(session);
    return Error(Sftp::error_of(session, sftp));
}

}  // namespace

// ---- Socket

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number as if it
    // were open.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// Tries the resolved addresses in the resolver's order, IPv4 and IPv6 alike, each with the full
// `timeout`, and stops at the first that connects.
Result<Socket> Socket::connect(const std::string& host, uint32_t port,
                               std::chrono::milliseconds timeout) {
    if (port > 65535) return Error(fmt::format("invalid port number {}", port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // EAI_SYSTEM means that the real cause is in errno; the other codes have texts of their own.
    if (rc != 0) {
        return Error(rc == EAI_SYSTEM ? os_error_text(errno)
                                      : fmt::format("failed to lookup address information: {}",
                                                    gai_strerror(rc)));
    }
    // Frees the address list on each way out, including the return from inside the loop.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    // Returned as it stands only if the list is empty; otherwise the error of the last address
    // tried replaces it.
    Error last("no address to connect to");
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        auto fd = connect_one(*ai, timeout);
        if (fd.ok()) return Socket(*fd);
        last = std::move(fd).error();
    }
    return last;
}

// ---- Session

Result<Session> Session::create(std::chrono::milliseconds timeout) {
    init_library();
    Session s;
    s.link_ = std::make_unique<SessionLink>();
    // The link goes in as the session's abstract pointer, which is how the helpers above find the
    // socket from a bare library session. It lives on the heap so that its address stays the same
    // when the Session object is moved.
    s.session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, s.link_.get());
    if (!s.session_) return Error("the library could not allocate a session");
    libssh2_session_set_blocking(s.session_, 1);
    // In blocking mode this bounds the library's waits, in milliseconds, and is what raises the
    // time-out error that the give-up logic looks for.
    libssh2_session_set_timeout(s.session_, long(timeout.count()));
    prefer_openssh_host_key_order(s.session_);
    return s;
}

// The moved-from object has a null session, so its reset() makes no library call. The link changes
// owner but not address, so the library's pointer to it stays valid.
Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      socket_(std::move(other.socket_)),
      link_(std::move(other.link_)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The old session must be ended while its own socket and link are still in place, before
        // the new ones overwrite them.
        reset();
        session_ = std::exchange(other.session_, nullptr);
        socket_ = std::move(other.socket_);
        link_ = std::move(other.link_);
    }
    return *this;
}

Session::~Session() {
    reset();
}

// The order matters: the disconnect message needs the socket, and freeing the session may still
// use the socket and the link, so both go last. It can be called again, since the session is then
// null.
void Session::reset() {
    if (session_) {
        // No socket means that no handshake was begun, so there is no server to tell.
        if (socket_.fd() >= 0) libssh2_session_disconnect(session_, "closing");
        libssh2_session_free(session_);
        session_ = nullptr;
    }
    socket_ = Socket();
    link_.reset();
}

std::string Session::error_of(LIBSSH2_SESSION* session) {
    char* msg = nullptr;
    int len = 0;
    // The final 0 asks for no copy: `msg` points into the library's memory and must not be freed
    // here. The returned string is a copy that outlasts later calls.
    int code = libssh2_session_last_error(session, &msg, &len, 0);
    if (code == 0 || !msg) return "unknown SSH error";
    return fmt::format("{} (libssh2 error {})", std::string_view(msg, size_t(len)), code);
}

Status Session::handshake(Socket socket) {
    socket_ = std::move(socket);
    // Set before the handshake so that a time-out during it can already shut the socket down.
    // After a failure the session keeps the socket and closes it when dropped.
    link_->fd = socket_.fd();
    if (libssh2_session_handshake(session_, socket_.fd()) != 0) return failure(session_);
    return {};
}

// Needs a finished handshake, which is when the server's key becomes known. The login methods do
// not test that this check has passed; the caller must keep the order, as get_ssh_sess does.
Status Session::check_host_key(const std::string& host, uint32_t port) {
    return check_known_host(session_, known_hosts_name(host, port));
}

Status Session::login_password(const std::string& user, const std::string& password) {
    // The last argument is the password-change callback. None is given, so a server that insists
    // on a new password makes the login fail.
    int rc = libssh2_userauth_password_ex(session_, user.data(), unsigned(user.size()),
                                          password.data(), unsigned(password.size()), nullptr);
    if (rc != 0) return failure(session_);
    return {};
}

Status Session::login_key_file(const std::string& user, const std::string& private_key_path,
                               const std::string& passphrase) {
    int rc = libssh2_userauth_publickey_fromfile_ex(
        session_, user.data(), unsigned(user.size()), nullptr, private_key_path.c_str(),
        passphrase.empty() ? nullptr : passphrase.c_str());
    if (rc != 0) return failure(session_);
    return {};
}

Result<Channel> Session::open_channel() {
    LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(session_);
    if (!ch) return failure(session_);
    // Standard error is never read; dropping it keeps the window open for standard output.
    libssh2_channel_handle_extended_data2(ch, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    // The channel gets the library's session and not this object, so moving the Session does not
    // disturb it.
    return Channel(session_, ch);
}

Result<Sftp> Session::open_sftp() {
    LIBSSH2_SFTP* sftp = libssh2_sftp_init(session_);
    if (!sftp) return failure(session_);
    return Sftp(session_, sftp);
}

// ---- Channel

Channel::Channel(Channel&& other) noexcept
    : session_(other.session_), channel_(std::exchange(other.channel_, nullptr)) {}

Channel::~Channel() {
    // A moved-from channel holds null and frees nothing. close() does not free the channel either,
    // so this runs after it too.
    if (channel_) after_cleanup(session_, libssh2_channel_free(channel_));
}

// Success means that the request to run the command was accepted; how the command ended is known
// only from close().
Status Channel::exec(const std::string& command) {
    int rc = libssh2_channel_process_startup(channel_, "exec", 4, command.data(),
                                             unsigned(command.size()));
    if (rc != 0) return failure(session_);
    return {};
}

Result<std::string> Channel::read_stdout_to_end() {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = libssh2_channel_read(channel_, buf, sizeof buf);
        if (n < 0) return failure(session_);
        // In blocking mode 0 marks the end of the stream, not a pause in the data.
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    // Checked on the whole text, since a character of several bytes may be split between two
    // reads.
    if (!is_valid_utf8(out)) return Error("stream did not contain valid UTF-8");
    return out;
}

// Read the output first, then call this: it waits for the server to close its side, and the exit
// status is fetched only after that because the server sends it before closing. If sending EOF
// times out, the session is given up and the close that follows fails at once.
Result<int> Channel::close() {
    after_cleanup(session_, libssh2_channel_send_eof(channel_));
    if (libssh2_channel_close(channel_) != 0 || libssh2_channel_wait_closed(channel_) != 0) {
        return failure(session_);
    }
    return libssh2_channel_get_exit_status(channel_);
}

// ---- Sftp

Sftp::Sftp(Sftp&& other) noexcept
    : session_(other.session_), sftp_(std::exchange(other.sftp_, nullptr)) {}

Sftp::~Sftp() {
    if (sftp_) after_cleanup(session_, libssh2_sftp_shutdown(sftp_));
}

std::string Sftp::error_of(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    // The library reports a refusal by the SFTP server as one general protocol error; the actual
    // reason is a separate status code. Other errors, such as a lost connection, come from the
    // session.
    if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        return sftp_status_text(libssh2_sftp_last_error(sftp));
    }
    return Session::error_of(session);
}

Result<std::string> Sftp::realpath(const std::string& path) {
    std::vector<char> buf(4096);
    int n = libssh2_sftp_symlink_ex(sftp_, path.data(), unsigned(path.size()), buf.data(),
                                    unsigned(buf.size()), LIBSSH2_SFTP_REALPATH);
    if (n < 0) return sftp_failure(session_, sftp_);
    // The result is the length of the path in the buffer, so the string is built from it without
    // relying on a terminator.
    return std::string(buf.data(), size_t(n));
}

Result<std::optional<unsigned long>> Sftp::stat(const std::string& path) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat_ex(sftp_, path.data(), unsigned(path.size()), LIBSSH2_SFTP_STAT,
                             &attrs) != 0) {
        return sftp_failure(session_, sftp_);
    }
    // The flag says whether the server sent permissions. Without this test, missing ones would
    // pass for a mode of 0.
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) return std::optional<unsigned long>();
    return std::optional<unsigned long>(attrs.permissions);
}

Result<std::vector<SftpEntry>> Sftp::read_dir(const std::string& path) {
    LIBSSH2_SFTP_HANDLE* dir =
        libssh2_sftp_open_ex(sftp_, path.data(), unsigned(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) return sftp_failure(session_, sftp_);
    std::vector<SftpEntry> entries;
    std::vector<char> name(4096);
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), nullptr, 0, &attrs);
        if (n < 0) {
            // The error is taken before the close, which is a library call of its own and could
            // replace it.
            Error err = sftp_failure(session_, sftp_);
            close_handle(session_, dir);
            return err;
        }
        if (n == 0) break;
        std::string entry(name.data(), size_t(n));
        if (entry == "." || entry == "..") continue;
        // Declared inside the loop so that an entry without permissions cannot inherit those of
        // the one before.
        std::optional<unsigned long> perms;
        if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) perms = attrs.permissions;
        entries.push_back({std::move(entry), perms});
    }
    // The listing is whole; a close that timed out only gives the session up.
    close_handle(session_, dir);
    return entries;
}

Result<SftpFile> Sftp::open_read(const std::string& path) {
    LIBSSH2_SFTP_HANDLE* file = libssh2_sftp_open_ex(sftp_, path.data(), unsigned(path.size()),
                                                     LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!file) return sftp_failure(session_, sftp_);
    return SftpFile(session_, sftp_, file);
}

// ---- SftpFile

SftpFile::SftpFile(SftpFile&& other) noexcept
    : session_(other.session_),
      sftp_(other.sftp_),
      handle_(std::exchange(other.handle_, nullptr)) {}

SftpFile::~SftpFile() {
    if (handle_) close_handle(session_, handle_);
}

Result<std::string> SftpFile::read_to_end(size_t max_bytes) {
    std::string out;
    // Large reads let libssh2 keep several requests in flight.
    std::vector<char> buf(256 * 1024);
    for (;;) {
        TW_ASSIGN_OR_RETURN(size_t n, read(buf.data(), buf.size()));
        if (n == 0) break;
        // `out` never exceeds `max_bytes`, so the subtraction cannot wrap, while adding the sizes
        // could with a very large limit. With a limit of 10 and 8 bytes held, a read of 2 is
        // accepted and a read of 3 fails; a file of exactly the limit passes.
        if (n > max_bytes - out.size())
            return Error(fmt::format("file is larger than {} bytes", max_bytes));
        out.append(buf.data(), n);
    }
    return out;
}

// May return fewer bytes than asked for before the end of the file, so a caller that wants them
// all must loop until 0, as read_to_end does.
Result<size_t> SftpFile::read(char* buf, size_t size) {
    ssize_t n = libssh2_sftp_read(handle_, buf, size);
    if (n < 0) return sftp_failure(session_, sftp_);
    return size_t(n);
}

// ---- free functions

std::string quote_shell_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
            // added and the word reopened: it's becomes 'it'\''s'. Empty text still yields a word,
            // ''.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace tw::ssh

namespace tw::file_util {

// Runs the whole sequence and stops at the first failure; what was opened so far is closed as the
// local objects are dropped.
Result<ssh::Session> get_ssh_sess(const std::string& host, uint32_t port, const std::string& user,
                                  bool is_password, const std::string& password_or_key_path,
                                  const std::string& passphrase,
                                  std::chrono::milliseconds timeout) {
    const std::string address = fmt::format("{}:{}", host, port);
    TW_ASSIGN_OR_RETURN(auto socket, ssh::Socket::connect(host, port, timeout)
                                         .context("failed to TcpStream::connect. " + address));
    TW_ASSIGN_OR_RETURN(auto sess, ssh::Session::create(timeout).context("failed to Session::new"));
    // The session owns the socket from here on, even if the handshake fails.
    TW_TRY(sess.handshake(std::move(socket)).context("failed to sess.handshake"));
    // Must stay ahead of both logins, so that a host whose key is refused receives no credentials.
    TW_TRY(sess.check_host_key(host, port));
    if (is_password) {
        TW_TRY(sess.login_password(user, password_or_key_path)
                   .context("failed to sess.userauth_password"));
    } else {
        TW_TRY(sess.login_key_file(user, password_or_key_path, passphrase)
                   .context("failed to sess.userauth_pubkey_file"));
    }
    return sess;
}

}  // namespace tw::file_util
