// SSH sessions to the hosts of remote projects (libssh2 over TCP).
//
// Every session the program opens is checked against the user's OpenSSH known_hosts file
// ($HOME/.ssh/known_hosts) right after the handshake and before any credential is sent: a
// recorded key that differs refuses the host, a host not yet recorded is appended as one line.
// Connecting, the handshake and every later request are bounded by one time-out, so a silent
// server cannot hold a thread for ever; a session whose wait has timed out once, in a request or
// in a close, is given up (its socket shut down), so that its later requests, closes and
// disconnect fail at once instead of each waiting as long again.
//
// get_ssh_sess() is the one way to an authenticated session; the remote target check of project
// registration composes the same steps with messages of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/known_hosts.h"
#include "util/result.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;
struct _LIBSSH2_SFTP;
struct _LIBSSH2_SFTP_HANDLE;

namespace tw::ssh {

// Bound on connecting and on every wait for the server.
inline constexpr std::chrono::milliseconds kTimeout{30'000};

// A connected TCP socket; closed when dropped.
class Socket {
  public:
    // Resolves host:port and connects to the first address that accepts within `timeout`.
    // The error text is the operating system's.
    static Result<Socket> connect(const std::string& host, uint32_t port,
                                  std::chrono::milliseconds timeout = kTimeout);

    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();

    int fd() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

class Channel;
class Sftp;
struct SessionLink;

// An SSH session in blocking mode with the time-out set; disconnects and closes its socket when
// dropped. Used from one thread at a time.
class Session {
  public:
    static Result<Session> create(std::chrono::milliseconds timeout = kTimeout);

    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    ~Session();

    // Takes the socket over and performs the SSH handshake.
    Status handshake(Socket socket);
    // Compares the server's host key with known_hosts (util/known_hosts.h). `host` is as the user
    // typed it.
    Status check_host_key(const std::string& host, uint32_t port);
    Status login_password(const std::string& user, const std::string& password);
    // Key-file login; the public key is derived from the private key. An empty passphrase means
    // the key has none.
    Status login_key_file(const std::string& user, const std::string& private_key_path,
                          const std::string& passphrase);

    Result<Channel> open_channel();
    Result<Sftp> open_sftp();

    // The library's last error text (with its code), used as the cause of failures.
    std::string last_error() const { return error_of(session_); }
    static std::string error_of(_LIBSSH2_SESSION* session);
    _LIBSSH2_SESSION* raw() const { return session_; }

  private:
    Session() = default;
    void reset();

    _LIBSSH2_SESSION* session_ = nullptr;
    Socket socket_;
    std::unique_ptr<SessionLink> link_;  // where the library's abstract pointer points
};

// A session channel; closed and freed when dropped. Must not outlive its session.
class Channel {
  public:
    Channel(Channel&& other) noexcept;
    ~Channel();

    Status exec(const std::string& command);
    // Reads standard output to its end; fails when it is not UTF-8. Standard error is drained
    // and dropped.
    Result<std::string> read_stdout_to_end();
    // Sends EOF, waits for the server's close and returns the command's exit status.
    Result<int> close();

    _LIBSSH2_CHANNEL* raw() const { return channel_; }

  private:
    friend class Session;
    Channel(_LIBSSH2_SESSION* session, _LIBSSH2_CHANNEL* channel)
        : session_(session), channel_(channel) {}

    _LIBSSH2_SESSION* session_;
    _LIBSSH2_CHANNEL* channel_;
};

// One entry of a remote folder listing.
struct SftpEntry {
    std::string name;
    std::optional<unsigned long> permissions;  // absent when the server sent none

    // By the file-type bits of the permissions; an entry without them is neither.
    bool is_dir() const { return permissions && (*permissions & 0170000) == 0040000; }
    bool is_file() const { return permissions && (*permissions & 0170000) == 0100000; }
};

// A remote file open for reading; closed when dropped. Must not outlive its Sftp.
class SftpFile {
  public:
    SftpFile(SftpFile&& other) noexcept;
    ~SftpFile();

    // The rest of the file; fails with "file is larger than {max_bytes} bytes" rather than read
    // past `max_bytes`.
    Result<std::string> read_to_end(std::size_t max_bytes = SIZE_MAX);
    // Reads the next bytes into `buf`, at most `size`; 0 at the end of the file.
    Result<std::size_t> read(char* buf, std::size_t size);

  private:
    friend class Sftp;
    SftpFile(_LIBSSH2_SESSION* session, _LIBSSH2_SFTP* sftp, _LIBSSH2_SFTP_HANDLE* handle)
        : session_(session), sftp_(sftp), handle_(handle) {}

    _LIBSSH2_SESSION* session_;
    _LIBSSH2_SFTP* sftp_;
    _LIBSSH2_SFTP_HANDLE* handle_;
};

// The SFTP subsystem on a session; shut down when dropped. Must not outlive its session.
class Sftp {
  public:
    Sftp(Sftp&& other) noexcept;
    ~Sftp();

    // The server's absolute, canonical form of `path`.
    Result<std::string> realpath(const std::string& path);
    // The permissions of `path`, following links (absent when the server sends none).
    Result<std::optional<unsigned long>> stat(const std::string& path);
    // The entries of a folder in the server's order, without "." and "..".
    Result<std::vector<SftpEntry>> read_dir(const std::string& path);
    Result<SftpFile> open_read(const std::string& path);
    // The SFTP server's last status code with its meaning, or the session's error.
    std::string last_error() const { return error_of(session_, sftp_); }
    static std::string error_of(_LIBSSH2_SESSION* session, _LIBSSH2_SFTP* sftp);
    _LIBSSH2_SFTP* raw() const { return sftp_; }

  private:
    friend class Session;
    Sftp(_LIBSSH2_SESSION* session, _LIBSSH2_SFTP* sftp) : session_(session), sftp_(sftp) {}

    _LIBSSH2_SESSION* session_;
    _LIBSSH2_SFTP* sftp_;
};

// `text` as one POSIX shell word: single-quoted, each ' written as '\''.
std::string quote_shell_word(std::string_view text);

}  // namespace tw::ssh

namespace tw::file_util {

// An open, authenticated session to host:port. `is_password` selects password login with
// `password_or_key_path` as the password (the passphrase is then unused), else key-file login
// with it as the private-key path. Callers wrap the error in "failed to get_ssh_sess".
Result<ssh::Session> get_ssh_sess(const std::string& host, uint32_t port, const std::string& user,
                                  bool is_password, const std::string& password_or_key_path,
                                  const std::string& passphrase,
                                  std::chrono::milliseconds timeout = ssh::kTimeout);

}  // namespace tw::file_util
